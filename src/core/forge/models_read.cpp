// Strict reading of the records. Forge responses are large (dozens of keys per site, thousands of
// sites), so text is read in one pass over the parser's events without building a document: a
// small state machine fills the typed record directly and skips everything it does not keep.
// The same state machine serves already-parsed values by replaying the value as events.
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "forge/models.hpp"
#include "forge/models_fields.hpp"

namespace quaylight::models {

namespace {

using nlohmann::json;
using namespace fields;

// What a value turned out to be; used for type checks and error texts.
enum class Found { Null, Boolean, Unsigned, Negative, OtherNumber, String, Object, Array, Other };

// Gives the words that follow "found" in an error text.
std::string_view describe(Found found) {
    switch (found) {
        case Found::Null:
            return "null";
        case Found::Boolean:
            return "a boolean";
        case Found::Unsigned:
            return "an unsigned integer";
        case Found::Negative:
            return "a negative number";
        case Found::OtherNumber:
            return "a number with fraction, exponent or out of range";
        case Found::String:
            return "a string";
        case Found::Object:
            return "an object";
        case Found::Array:
            return "an array";
        case Found::Other:
            break;
    }
    return "an unsupported value";
}

// One scalar event. Only the member that matches `found` carries meaning. `text` is a view into a
// string owned by the parser or the replayed value, so it must be copied before the callback
// returns.
struct Scalar {
    Found found = Found::Null;
    std::uint64_t number = 0;
    bool flag = false;
    std::string_view text;
};

// For events whose value does not matter, either because the kind alone decides the outcome or
// because the value is ignored.
Scalar kind_only(Found found) {
    return {found, 0, false, {}};
}

// Takes events one by one through start_container, end_container, key and scalar. Each returns
// true to go on; false means error_ holds the reason and the caller must stop feeding. finish is
// called once, last, and moves the result out. A Root that is a bare record is built in record_;
// an envelope collects its records in root_.
template <class Root>
class Reader {
  public:
    using Record = typename Target<Root>::Record;
    static constexpr bool envelope = Target<Root>::envelope;
    static constexpr auto& fields = RecordFields<Record>::fields;
    // seen_ has one bit per table entry, and shifting a 32-bit value by 32 or more is undefined.
    static_assert(fields.size() <= 32);

    // The skip checks come before the switch because state_ stands still while an ignored value
    // passes; without them, its contents would be taken for record data.
    bool start_container(Found kind) {
        // Depth counts objects and arrays alike. For an ignored value [{"a":1}] it goes 1 at the
        // bracket, 2 at the brace, then back to 1 and 0 as they close.
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        // The ignored value is itself a container: the one-value flag is turned into a depth,
        // which lasts until the matching end.
        if (skip_value_) {
            skip_value_ = false;
            skip_depth_ = 1;
            return true;
        }
        switch (state_) {
            case State::Start:
                if (kind != Found::Object) {
                    return fail_found("expected a JSON object", kind);
                }
                if constexpr (envelope) {
                    state_ = State::EnvelopeKeys;
                } else {
                    // Without an envelope the outermost object is the record itself.
                    begin_record();
                }
                return true;
            case State::EnvelopeList:
                if (kind != Found::Array) {
                    return fail_found(list_type_text(), kind);
                }
                state_ = State::ListItems;
                return true;
            case State::ListItems:
                if (kind != Found::Object) {
                    return fail_found("expected a JSON object", kind);
                }
                begin_record();
                return true;
            // No kind of field accepts an object or array, so a container in place of a kept value
            // is a type error whatever the field.
            case State::RecordValue:
                return fail_type(kind);
            default:
                return fail("unexpected value");
        }
    }

    // Ends of objects and arrays both come here. The events arrive properly nested, so the state
    // alone tells what closed: ListItems means the list's bracket, RecordKeys and EnvelopeKeys an
    // object's brace.
    bool end_container() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        switch (state_) {
            case State::RecordKeys:
                return end_record();
            case State::EnvelopeKeys:
                if constexpr (envelope) {
                    // An empty list is accepted, since its key sets list_seen_; an envelope
                    // without the key is refused.
                    if (!list_seen_) {
                        return fail(missing_text(Target<Root>::key));
                    }
                }
                state_ = State::Done;
                return true;
            case State::ListItems:
                // Back to the envelope's keys, not to Done: other keys may follow the list and are
                // skipped like those before it.
                state_ = State::EnvelopeKeys;
                return true;
            default:
                return fail("unexpected end of value");
        }
    }

    bool key(std::string_view name) {
        // Names inside an ignored value are not compared, so an "id" in a nested object cannot be
        // taken for the record's own.
        if (skip_depth_ > 0) {
            return true;
        }
        if (state_ == State::RecordKeys) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name == name) {
                    // The bit is the entry's index in the table: "name" of a Site is at index 2,
                    // so its bit is 4.
                    const std::uint32_t bit = std::uint32_t{1} << i;
                    // Only kept keys are checked for repeats; an unknown key may occur more than
                    // once.
                    if ((seen_ & bit) != 0) {
                        return fail(duplicate_text(name));
                    }
                    seen_ |= bit;
                    field_ = i;
                    state_ = State::RecordValue;
                    return true;
                }
            }
            // state_ stays at RecordKeys, because the flag alone swallows the one value that
            // follows, be it a scalar or a container.
            skip_value_ = true;
            return true;
        }
        if constexpr (envelope) {
            if (state_ == State::EnvelopeKeys) {
                if (name == Target<Root>::key) {
                    if (list_seen_) {
                        return fail(duplicate_text(name));
                    }
                    list_seen_ = true;
                    state_ = State::EnvelopeList;
                } else {
                    // Keys beside the list are passed over with their whole values.
                    skip_value_ = true;
                }
                return true;
            }
        }
        return fail("unexpected key");
    }

    bool scalar(const Scalar& value) {
        if (skip_depth_ > 0) {
            return true;
        }
        if (skip_value_) {
            // A scalar is a complete ignored value, so the flag is cleared here; left set, it
            // would swallow the next kept value too.
            skip_value_ = false;
            return true;
        }
        switch (state_) {
            case State::RecordValue:
                // The value is used up, so the next event is a key or the record's end. field_
                // still names the entry, which fail_type needs if assign refuses the value.
                state_ = State::RecordKeys;
                return assign(fields[field_], value);
            case State::Start:
                return fail_found("expected a JSON object", value.found);
            case State::EnvelopeList:
                return fail_found(list_type_text(), value.found);
            case State::ListItems:
                return fail_found("expected a JSON object", value.found);
            default:
                return fail("unexpected value");
        }
    }

    // True while the next value belongs to a key the record does not keep.
    bool skipping() const { return skip_value_ || skip_depth_ > 0; }

    // Turns "[json.exception.parse_error.101] parse error at ..." into "invalid JSON: parse error
    // at ...". A text without such a tag is kept whole.
    void syntax_error(std::string_view what) {
        // The parser's texts start with an internal tag in brackets; the rest is the useful part.
        if (what.starts_with('[')) {
            if (auto end = what.find("] "); end != std::string_view::npos) {
                what.remove_prefix(end + 2);
            }
        }
        error_ = "invalid JSON: ";
        error_ += what;
    }

    // Both tests count: text after a complete object is reported as a syntax error when the state
    // is already Done, so Done alone does not mean success. The fallback text covers a stop that
    // left no reason. The moves empty the reader, so it serves one read.
    std::expected<Root, std::string> finish(bool ok) {
        if (!ok || state_ != State::Done) {
            if (error_.empty()) {
                error_ = "invalid JSON: incomplete value";
            }
            return std::unexpected(std::move(error_));
        }
        if constexpr (envelope) {
            return std::move(root_);
        } else {
            return std::move(record_);
        }
    }

  private:
    // What may come next. {"servers":[{"id":7,"name":"a"}]} goes from Start to EnvelopeKeys,
    // EnvelopeList, ListItems and RecordKeys, then to RecordValue and back for each kept key, and
    // closes through ListItems and EnvelopeKeys to Done. A bare record goes from Start straight to
    // RecordKeys, and from there to Done.
    enum class State {
        Start,
        EnvelopeKeys,
        EnvelopeList,
        ListItems,
        RecordKeys,
        RecordValue,
        Done
    };

    // The record is rebuilt for each list item: the last one was moved from, and fields missing in
    // this one must show their defaults, not what the previous item held.
    void begin_record() {
        record_ = Record{};
        seen_ = 0;
        state_ = State::RecordKeys;
    }

    // Missing fields can be known only at the closing brace, so an error met earlier in the record
    // is reported first. The first missing one in table order is named.
    bool end_record() {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required() && (seen_ & (std::uint32_t{1} << i)) == 0) {
                return fail(missing_text(fields[i].name));
            }
        }
        if constexpr (envelope) {
            // Appended only once complete, which keeps the list's size equal to the index of the
            // record being read; fail relies on that.
            Target<Root>::list(root_).push_back(std::move(record_));
            state_ = State::ListItems;
        } else {
            state_ = State::Done;
        }
        return true;
    }

    // No conversions: "5" is refused for an id, and so is 1 for a flag. Null is accepted for
    // optional texts only; for a flag it is an error, although leaving the key out is not.
    bool assign(const Field<Record>& field, const Scalar& value) {
        switch (field.kind) {
            case Kind::Id:
                if (value.found != Found::Unsigned) {
                    return fail_type(value.found);
                }
                record_.*(field.id) = value.number;
                return true;
            case Kind::Text:
                if (value.found != Found::String) {
                    return fail_type(value.found);
                }
                (record_.*(field.text)).assign(value.text);
                return true;
            case Kind::OptionalText:
                // Null and a missing key give the same result, an absent text.
                if (value.found == Found::Null) {
                    (record_.*(field.optional_text)).reset();
                    return true;
                }
                if (value.found != Found::String) {
                    return fail_type(value.found);
                }
                (record_.*(field.optional_text)).emplace(value.text);
                return true;
            case Kind::Flag:
                if (value.found != Found::Boolean) {
                    return fail_type(value.found);
                }
                record_.*(field.flag) = value.flag;
                return true;
        }
        return fail_type(value.found);
    }

    // Reads field_, so it may be called only after key has matched a kept field.
    bool fail_type(Found found) {
        const Field<Record>& field = fields[field_];
        std::string_view expected;
        switch (field.kind) {
            case Kind::Id:
                expected = "an unsigned integer";
                break;
            case Kind::Text:
                expected = "a string";
                break;
            case Kind::OptionalText:
                expected = "a string or null";
                break;
            case Kind::Flag:
                expected = "true or false";
                break;
        }
        std::string text = "invalid type for field \"";
        text += field.name;
        text += "\": expected ";
        text += expected;
        return fail_found(text, found);
    }

    // Completes a message with the kind that was met, for example: invalid type for field "id":
    // expected an unsigned integer, found a string.
    bool fail_found(std::string_view what, Found found) {
        std::string text(what);
        text += ", found ";
        text += describe(found);
        return fail(std::move(text));
    }

    static std::string list_type_text() {
        if constexpr (envelope) {
            return "invalid type for field \"" + std::string(Target<Root>::key) +
                   "\": expected an array";
        } else {
            // A bare record does not enter EnvelopeList; this branch lets the shared switches
            // compile for it.
            return {};
        }
    }
    static std::string missing_text(std::string_view name) {
        return "missing field \"" + std::string(name) + "\"";
    }
    static std::string duplicate_text(std::string_view name) {
        return "duplicate field \"" + std::string(name) + "\"";
    }

    // Returns false so that callers can fail and stop in one statement. Inside an envelope's list
    // it puts the position in front, counted from 0: with two sites already stored, a third
    // without a name gives: sites[2]: missing field "name". state_ must therefore still be the one
    // in which the error was met.
    bool fail(std::string text) {
        if constexpr (envelope) {
            if (state_ == State::RecordKeys || state_ == State::RecordValue ||
                state_ == State::ListItems) {
                const std::size_t index = Target<Root>::list(root_).size();
                std::string where(Target<Root>::key);
                where += '[';
                where += std::to_string(index);
                where += "]: ";
                text.insert(0, where);
            }
        }
        error_ = std::move(text);
        return false;
    }

    State state_ = State::Start;
    std::size_t skip_depth_ = 0;  // open containers of an ignored value
    bool skip_value_ = false;     // the next value belongs to an ignored key
    std::uint32_t seen_ = 0;      // known keys met in the current record
    std::size_t field_ = 0;       // the known key whose value comes next
    // Set when the envelope's key is met, before its value is checked; it serves both the
    // duplicate and the missing test.
    bool list_seen_ = false;
    // The record being filled, and for a bare record also the result.
    Record record_{};
    Root root_{};
    std::string error_;
};

// Feeds the text parser's events to the reader; no value is kept beyond the callback.
template <class Root>
struct SaxEvents {
    // Borrowed: the reader must outlive the parse, and is asked for the result afterwards.
    Reader<Root>& reader;

    bool null() { return reader.scalar(kind_only(Found::Null)); }
    bool boolean(bool value) { return reader.scalar({Found::Boolean, 0, value, {}}); }
    // The text parser reports only numbers written with a minus sign as signed integers.
    bool number_integer(json::number_integer_t) {
        return reader.scalar(kind_only(Found::Negative));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return reader.scalar({Found::Unsigned, value, false, {}});
    }
    // Whole numbers too large for 64 bits also come as floats, so 18446744073709551616 is refused
    // as out of range, as are 5.0 and 1e3.
    bool number_float(json::number_float_t, const json::string_t&) {
        return reader.scalar(kind_only(Found::OtherNumber));
    }
    // Passes a view of the parser's string; the reader copies it into the record if the field is
    // kept.
    bool string(json::string_t& value) { return reader.scalar({Found::String, 0, false, value}); }
    bool binary(json::binary_t&) { return reader.scalar(kind_only(Found::Other)); }
    // The element count goes unused, since the matching end event closes the container.
    bool start_object(std::size_t) { return reader.start_container(Found::Object); }
    bool key(json::string_t& name) { return reader.key(name); }
    bool end_object() { return reader.end_container(); }
    bool start_array(std::size_t) { return reader.start_container(Found::Array); }
    bool end_array() { return reader.end_container(); }
    // Returning false ends the parse without an exception; the reader has stored the message for
    // finish.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        reader.syntax_error(error.what());
        return false;
    }
};

// Replays a parsed value as events. A parsed value has no textual form left, so a signed
// integer that is not negative counts as an unsigned one.
template <class Root>
bool replay(Reader<Root>& reader, const json& value) {
    // Recursion stays shallow: the reader refuses a container where a record's value is expected,
    // so the deepest path is envelope, list, record, value.
    switch (value.type()) {
        case json::value_t::object: {
            if (!reader.start_container(Found::Object)) {
                return false;
            }
            // The object is a sorted map with unique keys, so fields come in name order and a
            // duplicate cannot occur here. If several are wrong, the one reported may differ from
            // that for the same data read as text.
            for (const auto& [name, item] : value.get_ref<const json::object_t&>()) {
                // Must come before skipping() is asked, because key is what marks the coming value
                // as ignored.
                if (!reader.key(name)) {
                    return false;
                }
                // An ignored value is passed over whole, so nesting depth in ignored data
                // never turns into recursion depth here.
                const bool ok = reader.skipping() ? reader.scalar(kind_only(Found::Other))
                                                  : replay(reader, item);
                if (!ok) {
                    return false;
                }
            }
            return reader.end_container();
        }
        case json::value_t::array: {
            if (!reader.start_container(Found::Array)) {
                return false;
            }
            for (const json& item : value.get_ref<const json::array_t&>()) {
                if (!replay(reader, item)) {
                    return false;
                }
            }
            return reader.end_container();
        }
        case json::value_t::null:
            return reader.scalar(kind_only(Found::Null));
        case json::value_t::boolean:
            return reader.scalar({Found::Boolean, 0, value.get<bool>(), {}});
        case json::value_t::number_unsigned:
            return reader.scalar({Found::Unsigned, value.get<std::uint64_t>(), false, {}});
        // JSON built in code from a signed 7 has this type, and counts as the unsigned 7; -7 is
        // refused for an id.
        case json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            if (number < 0) {
                return reader.scalar(kind_only(Found::Negative));
            }
            return reader.scalar({Found::Unsigned, static_cast<std::uint64_t>(number), false, {}});
        }
        case json::value_t::number_float:
            return reader.scalar(kind_only(Found::OtherNumber));
        case json::value_t::string:
            return reader.scalar({Found::String, 0, false, value.get_ref<const std::string&>()});
        // Binary and discarded values, which no field accepts.
        default:
            return reader.scalar(kind_only(Found::Other));
    }
}

}  // namespace

// Syntax and type errors come back through finish. The catch is for what is thrown on the way,
// such as a failed allocation, so that the caller gets an error text for that as well.
template <class T>
std::expected<T, std::string> read(std::string_view json_text) {
    Reader<T> reader;
    SaxEvents<T> events{reader};
    try {
        // Given as a pointer range, so the text needs no terminating zero.
        const bool ok =
            json::sax_parse(json_text.data(), json_text.data() + json_text.size(), &events);
        return reader.finish(ok);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("invalid JSON: ") + error.what());
    }
}

// Applies the same checks as read to a value that is already parsed. The value is left unchanged,
// and the texts kept are copies.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
    Reader<T> reader;
    try {
        const bool ok = replay(reader, value);
        return reader.finish(ok);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("invalid value: ") + error.what());
    }
}

// The template bodies are visible in this file alone, so each T must be instantiated here. The
// header lets other files call read with another type, but that call would fail at link time until
// the type is added to this list.
#define QUAYLIGHT_MODELS_READ(T)                                                \
    template std::expected<T, std::string> read<T>(std::string_view json_text); \
    template std::expected<T, std::string> read_value<T>(const nlohmann::json& value);

QUAYLIGHT_MODELS_READ(Server)
QUAYLIGHT_MODELS_READ(Site)
QUAYLIGHT_MODELS_READ(Deployment)
QUAYLIGHT_MODELS_READ(ServersResponse)
QUAYLIGHT_MODELS_READ(SitesResponse)
QUAYLIGHT_MODELS_READ(DeploymentHistoryResponse)

#undef QUAYLIGHT_MODELS_READ

}  // namespace quaylight::models
