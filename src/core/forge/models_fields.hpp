// The field tables of the records and the shapes of the envelopes. The strict reader
// (models_read.cpp) and the writer (models.cpp) both walk these tables, so a record's JSON form
// is declared once, here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/models.hpp"

namespace quaylight::models::fields {

// The kind decides both which member pointer of a Field is used and which JSON values the reader
// accepts for it. A new kind needs a case in write_record, in the reader's assign and in its
// fail_type.
enum class Kind { Id, Text, OptionalText, Flag };

// One table entry for record T. Just the pointer that matches `kind` is set and the others are
// null; the reader and writer switch on `kind` and follow the pointer without testing it, so the
// two must agree.
template <class T>
struct Field {
    std::string_view name;
    Kind kind;
    std::uint64_t T::*id = nullptr;
    std::string T::*text = nullptr;
    std::optional<std::string> T::*optional_text = nullptr;
    bool T::*flag = nullptr;

    // An optional text or a flag may be missing from the input and then keeps the struct's
    // default: a Site without "https" reads as true, while one without "server_id" is refused.
    bool required() const { return kind == Kind::Id || kind == Kind::Text; }
};

// The parameter's type ties the kind to the member: giving a std::string member to id_field does
// not compile. The braces fill Field by position, so they depend on its member order.
template <class T>
constexpr Field<T> id_field(std::string_view name, std::uint64_t T::*member) {
    return {name, Kind::Id, member, nullptr, nullptr, nullptr};
}
template <class T>
constexpr Field<T> text_field(std::string_view name, std::string T::*member) {
    return {name, Kind::Text, nullptr, member, nullptr, nullptr};
}
template <class T>
constexpr Field<T> optional_field(std::string_view name, std::optional<std::string> T::*member) {
    return {name, Kind::OptionalText, nullptr, nullptr, member, nullptr};
}
template <class T>
constexpr Field<T> flag_field(std::string_view name, bool T::*member) {
    return {name, Kind::Flag, nullptr, nullptr, nullptr, member};
}

// Declared without a body, so using a record type that has no table is a compile error.
template <class T>
struct RecordFields;

template <>
struct RecordFields<Server> {
    // An entry's position sets its place in the written JSON and its bit in the reader's mask of
    // seen keys. The array size must equal the number of entries: a spare slot would be a
    // value-initialized Field, of kind Id with no member to point to.
    static constexpr std::array<Field<Server>, 7> fields{
        id_field("id", &Server::id),
        text_field("name", &Server::name),
        optional_field("ip_address", &Server::ip_address),
        flag_field("is_ready", &Server::is_ready),
        optional_field("organization_slug", &Server::organization_slug),
        optional_field("organization_name", &Server::organization_name),
        optional_field("account", &Server::account),
    };
};

template <>
struct RecordFields<Site> {
    static constexpr std::array<Field<Site>, 9> fields{
        id_field("id", &Site::id),
        id_field("server_id", &Site::server_id),
        text_field("name", &Site::name),
        optional_field("deployment_status", &Site::deployment_status),
        optional_field("repository", &Site::repository),
        optional_field("repository_branch", &Site::repository_branch),
        optional_field("organization_slug", &Site::organization_slug),
        flag_field("https", &Site::https),
        optional_field("account", &Site::account),
    };
};

template <>
struct RecordFields<Deployment> {
    // "status" is a plain text, so null is refused here, whereas a Site's "deployment_status" may
    // be null.
    static constexpr std::array<Field<Deployment>, 10> fields{
        id_field("id", &Deployment::id),
        id_field("server_id", &Deployment::server_id),
        id_field("site_id", &Deployment::site_id),
        text_field("status", &Deployment::status),
        optional_field("started_at", &Deployment::started_at),
        optional_field("ended_at", &Deployment::ended_at),
        optional_field("commit_hash", &Deployment::commit_hash),
        optional_field("commit_author", &Deployment::commit_author),
        optional_field("commit_message", &Deployment::commit_message),
        optional_field("displayable_type", &Deployment::displayable_type),
    };
};

// What is being read: a single record, or an envelope holding one list of records.
template <class T>
struct Target {
    // A bare record has neither `key` nor `list`, so code that uses them must stand behind `if
    // constexpr` on this flag.
    static constexpr bool envelope = false;
    using Record = T;
};
template <>
struct Target<ServersResponse> {
    // For an envelope, `key` is the one key the reader looks for at the top level, and `list`
    // gives the vector that finished records are appended to.
    static constexpr bool envelope = true;
    using Record = Server;
    static constexpr std::string_view key = "servers";
    static std::vector<Server>& list(ServersResponse& r) { return r.servers; }
};
template <>
struct Target<SitesResponse> {
    static constexpr bool envelope = true;
    using Record = Site;
    static constexpr std::string_view key = "sites";
    static std::vector<Site>& list(SitesResponse& r) { return r.sites; }
};
template <>
struct Target<DeploymentHistoryResponse> {
    static constexpr bool envelope = true;
    using Record = Deployment;
    static constexpr std::string_view key = "deployments";
    static std::vector<Deployment>& list(DeploymentHistoryResponse& r) { return r.deployments; }
};

}  // namespace quaylight::models::fields
