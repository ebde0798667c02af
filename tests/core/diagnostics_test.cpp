/*
 * Checks which log categories a settings string switches on, that a switched-off category costs no
 * text building, and what an HTTP request leaves in the log. The category mask and the sink are
 * global to the process, so the log tests go through a guard object that installs both and resets
 * them on leaving scope. Lines travel from the log call through the sink into the guard's vector,
 * which the test then copies out.
 */
#include "base/diagnostics.hpp"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "forge/api_client.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using diagnostics::Category;

TEST(Diagnostics, TheCategoriesAQuaylightLogValueNames) {
    const unsigned follow = static_cast<unsigned>(Category::Follow);
    const unsigned watch = static_cast<unsigned>(Category::Watch);
    const unsigned budget = static_cast<unsigned>(Category::Budget);
    const unsigned http = static_cast<unsigned>(Category::Http);
    const struct {
        std::string value;
        unsigned mask;
    } cases[] = {
        {"", 0},
        {"watch", watch},
        {"follow,watch,budget,http", follow | watch | budget | http},
        {" budget , http ", budget | http},
        {"all", follow | watch | budget | http},
        {"verbose,watch", watch},  // an unknown word is ignored
    };
    for (const auto& c : cases)
        EXPECT_EQ(diagnostics::parse_categories(c.value), c.mask) << "'" << c.value << "'";
}

// Collects what the log writes while it lives, with the given categories on; all off after.
struct Captured {
    explicit Captured(unsigned mask) {
        diagnostics::set_categories(mask);
        // The sink holds a raw `this`, so the object must stay at one address until the destructor
        // has replaced the sink.
        diagnostics::set_sink([this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        });
    }
    ~Captured() {
        diagnostics::set_sink({});
        diagnostics::set_categories(0);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::vector<std::string> all() {
        // The lock covers the copy, so a line arriving from another thread cannot change the
        // vector meanwhile.
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(Diagnostics, OffWritesNothingAndBuildsNoText) {
    Captured captured(0);
    bool built = false;
    diagnostics::log(Category::Watch, [&] {
        built = true;
        return std::string("sweep");
    });
    EXPECT_FALSE(built);
    EXPECT_TRUE(captured.all().empty());
}

TEST(Diagnostics, ARequestIsLoggedWithItsStatusAndNeverWithTheToken) {
    test::FakeServer server;
    server.route("GET", "/api/v1/servers", test::Reply::json(R"({"servers":[]})"));
    Captured captured(diagnostics::parse_categories("http,watch"));
    // Declared after `captured`, so it is destroyed first, while the sink is still in place.
    ApiClient client(ForgeAccount::at(server.base_url() + "/api/v1"));
    std::promise<void> done;
    client.fetch_server_listing("secret-token-1234", [&done](auto) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    // Read as soon as the callback has fired, so both lines must be logged before it runs.
    const auto lines = captured.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[http] budget"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("GET " + server.base_url() + "/api/v1/servers"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("/api/v1/servers: 200 after "), std::string::npos) << lines[1];
    for (const auto& line : lines) {
        // Searching for just the front of the token also catches a shortened one, such as
        // "secret-token-12".
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line each";
    }
}

}  // namespace
}  // namespace quaylight
