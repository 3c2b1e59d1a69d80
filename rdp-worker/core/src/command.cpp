/*
 * Parses one line of host input into a Command in two phases. Phase 1 reads the whole JSON value:
 * either an object whose "type" member names the variant, or an array whose first element does. It
 * keeps every other member or element as a parsed node, and its failures carry a line and column.
 * Phase 2 matches the kept nodes against the variant's field table, converts each into a slot and
 * checks for duplicate and missing members; build then moves the filled slots into the command.
 * parse_command checks the end of the line only after a command was built.
 */
#include "worker_core/command.hpp"

#include <array>
#include <span>

#include "errors/try.hpp"
#include "json/describe.hpp"

namespace worker {
namespace {

using json::Node;
using json::ReadError;
using tv::unexpected;

// The position of each name is the variant index used by SPECS, build and SHUTDOWN, and
// unknown-variant failures list the names in this order.
constexpr std::string_view VARIANTS[] = {"Connect",    "MouseMove",   "MouseButton",
                                         "MouseWheel", "KeyScancode", "Shutdown"};
// Must stay the position of "Shutdown" in VARIANTS, since deserialize_command compares the read
// index with it.
constexpr std::size_t SHUTDOWN = 5;
// convert_button casts a name's position to MouseButton, so name i becomes the enumerator with
// underlying value i.
constexpr std::string_view BUTTONS[] = {"Left", "Right", "Middle"};

enum class Type { u8, u16, i16, boolean, text, password, optional_text, button };

struct Field {
    std::string_view name;
    Type type;
    bool optional = false;  // absent is allowed (domain: none, horizontal: false)
};

// Field order is both the element order of the array form and the slot index build reads; these
// nine fields set the size of Slots.
constexpr Field CONNECT[] = {
    {"protocol_version", Type::u8},
    {"host", Type::text},
    {"port", Type::u16},
    {"username", Type::text},
    {"password", Type::password},
    {"domain", Type::optional_text, true},
    {"width", Type::u16},
    {"height", Type::u16},
    {"enable_credssp", Type::boolean},
};
constexpr Field MOUSE_MOVE[] = {{"x", Type::u16}, {"y", Type::u16}};
constexpr Field MOUSE_BUTTON[] = {
    {"button", Type::button}, {"pressed", Type::boolean}, {"x", Type::u16}, {"y", Type::u16}};
constexpr Field MOUSE_WHEEL[] = {
    {"delta", Type::i16}, {"horizontal", Type::boolean, true}, {"x", Type::u16}, {"y", Type::u16}};
constexpr Field KEY_SCANCODE[] = {
    {"scancode", Type::u16}, {"extended", Type::boolean}, {"pressed", Type::boolean}};

struct VariantSpec {
    std::span<const Field> fields;
    std::string_view too_few;  // wanted part of the too-few-elements failure
};

// Indexed by variant. Shutdown's entry has no fields, so its array form takes no element after the
// name, and its too_few text is never reached.
constexpr VariantSpec SPECS[] = {
    {CONNECT, "struct variant Command::Connect with 9 elements"},
    {MOUSE_MOVE, "struct variant Command::MouseMove with 2 elements"},
    {MOUSE_BUTTON, "struct variant Command::MouseButton with 4 elements"},
    {MOUSE_WHEEL, "struct variant Command::MouseWheel with 4 elements"},
    {KEY_SCANCODE, "struct variant Command::KeyScancode with 3 elements"},
    {{}, ""},
};

// A converted member; monostate while not given.
using Slot = std::variant<std::monostate, std::uint64_t, std::int64_t, bool, std::string,
                          std::optional<std::string>, MouseButton>;
using Slots = std::array<Slot, 9>;

// Room for the members of the largest variant and a few more, so that a usual line keeps
// its members without growing the list.
constexpr std::size_t RESERVED_MEMBERS = 12;

// What phase 1 keeps for phase 2: the variant and its members or elements.
struct Kept {
    // Set from the name before phase 2 runs; a form without a name fails, so the default 0 never
    // reaches phase 2.
    std::size_t variant = 0;
    bool array_form = false;
    // Every member but "type", in input order, unknown names and repeats included; phase 2 decides
    // which of them count.
    Node::Object members;
    Node::Array elements;
};

// Failures made here carry no position, unlike those made through the reader: phase 2 works on
// kept nodes, and the tests expect its failures without line or column.
ReadError fail(std::string description) { return ReadError(std::move(description)); }

// The variant name: the value of "type" or the first element of the array form.
tv::expected<std::size_t, ReadError> read_variant(json::Reader& r) {
    auto name = TRY(r.read_string_expecting("variant identifier"));
    for (std::size_t i = 0; i < std::size(VARIANTS); ++i)
        if (name.view() == VARIANTS[i]) return i;
    // Made through the reader, so the failure is placed just after the name, before the rest of
    // the form is read.
    return unexpected(r.error(json::unknown_variant(name.view(), VARIANTS)));
}

tv::expected<Kept, ReadError> read_object_form(json::Reader& r) {
    TRY(r.enter());
    Kept kept;
    kept.members.reserve(RESERVED_MEMBERS);
    bool first = true, have_type = false;
    for (;;) {
        auto key = r.next_key(first);
        if (!key) return unexpected(std::move(key).error());
        if (!*key) break;
        if ((*key)->view() == "type") {
            // A second "type" fails even when it names the same variant.
            if (have_type) return unexpected(r.close_and_error('}', json::duplicate_field("type")));
            TRY(r.expect_colon());
            // An unknown name fails here at once, so whatever follows it in the object is never
            // read.
            kept.variant = TRY(read_variant(r));
            have_type = true;
            continue;
        }
        TRY(r.expect_colon());
        auto value = TRY(r.read_node());
        // Values of other members are parsed whole, so bad syntax, an out-of-range number or too
        // deep nesting fails even in a member no variant uses.
        kept.members.emplace_back(std::move(**key), std::move(value));
    }
    r.leave();
    // "type" may come after other members; only its absence once the object closed is a failure,
    // reported at the closing brace.
    if (!have_type) return unexpected(r.close_and_error('}', json::missing_field("type")));
    TRY(r.end_object());
    return kept;
}

tv::expected<Kept, ReadError> read_array_form(json::Reader& r) {
    TRY(r.enter());
    Kept kept;
    kept.array_form = true;
    kept.elements.reserve(RESERVED_MEMBERS);
    bool first = true;
    auto more = r.has_next_element(first);
    if (!more) return unexpected(std::move(more).error());
    // An empty array has no name and fails as a missing "type", like an object without one.
    if (!*more) {
        r.leave();
        return unexpected(r.close_and_error(']', json::missing_field("type")));
    }
    kept.variant = TRY(read_variant(r));
    for (;;) {
        more = r.has_next_element(first);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        // Elements are kept whatever their count; phase 2 compares the count with the variant's
        // fields.
        kept.elements.push_back(TRY(r.read_node()));
    }
    r.leave();
    TRY(r.end_array());
    return kept;
}

// Integer members: a JSON integer within [lo, hi]; floating-point values (-0 included) are
// the wrong type, integers outside the range the wrong value.
tv::expected<Slot, ReadError> convert_integer(const Node& n, std::int64_t lo, std::uint64_t hi,
                                              std::string_view word) {
    // A non-negative integer comes back as unsigned and is checked against hi, a negative one as
    // signed against lo: for u16, 70000 fails hi = 65535 and -1 fails lo = 0, both as invalid
    // value.
    if (const auto* u = n.as_u64()) {
        if (*u <= hi) return Slot(*u);
        return unexpected(fail(json::invalid_value(json::found_integer(*u), word)));
    }
    if (const auto* i = n.as_i64()) {
        if (*i >= lo) return Slot(*i);
        return unexpected(fail(json::invalid_value(json::found_integer(*i), word)));
    }
    // Floating-point numbers, strings, booleans, null, arrays and maps all land here as the wrong
    // type.
    return unexpected(fail(json::invalid_type(json::found(n), word)));
}

tv::expected<Slot, ReadError> convert_button(const Node& n) {
    auto by_name = [](std::string_view name) -> tv::expected<Slot, ReadError> {
        for (std::size_t i = 0; i < std::size(BUTTONS); ++i)
            if (name == BUTTONS[i]) return Slot(static_cast<MouseButton>(i));
        return unexpected(fail(json::unknown_variant(name, BUTTONS)));
    };
    if (const auto* s = n.as_string()) return by_name(s->view());
    // The map form names the button by its one key and needs null or an empty map as value, e.g.
    // {"Right":null}; repeated keys count toward the size, so {"Left":null,"Left":null} fails as
    // well.
    if (const auto* o = n.as_object()) {
        if (o->size() != 1)
            return unexpected(fail(json::invalid_value(json::FOUND_MAP, "map with a single key")));
        const auto& [name, value] = o->front();
        auto b = by_name(name.view());
        // An unknown name is reported before its value is checked.
        if (!b) return b;
        const auto* inner = value.as_object();
        if (value.is_null() || (inner && inner->empty())) return b;
        return unexpected(fail(json::invalid_type(json::found(value), "unit")));
    }
    return unexpected(fail(json::invalid_type(json::found(n), "string or map")));
}

tv::expected<Slot, ReadError> convert(const Node& n, Type type) {
    switch (type) {
        case Type::u8: return convert_integer(n, 0, 0xFF, "u8");
        case Type::u16: return convert_integer(n, 0, 0xFFFF, "u16");
        case Type::i16: return convert_integer(n, -0x8000, 0x7FFF, "i16");
        case Type::boolean:
            if (const auto* b = n.as_bool()) return Slot(*b);
            return unexpected(fail(json::invalid_type(json::found(n), "a boolean")));
        case Type::text:
        case Type::password:
            if (const auto* s = n.as_string()) return Slot(s->to_string());
            // A password's value must not reach a failure text, so it is named by its kind.
            return unexpected(fail(json::invalid_type(
                type == Type::password ? json::found_kind_only(n) : json::found(n), "a string")));
        case Type::optional_text:
            if (n.is_null()) return Slot(std::optional<std::string>());
            if (const auto* s = n.as_string())
                return Slot(std::optional<std::string>(s->to_string()));
            return unexpected(fail(json::invalid_type(json::found(n), "a string")));
        case Type::button: return convert_button(n);
    }
    // Reached only for a Type value outside the listed enumerators.
    return Slot();
}

tv::expected<void, ReadError> convert_members(const Kept& kept, const VariantSpec& spec,
                                              Slots& slots) {
    // Members convert in input order, so the first bad member of the line decides the failure, and
    // missing fields are looked for only after every present one converted.
    for (const auto& [name, value] : kept.members) {
        std::size_t i = 0;
        while (i < spec.fields.size() && spec.fields[i].name != name.view()) ++i;
        // Unknown names are skipped, so members of other variants and extras pass unchecked.
        if (i == spec.fields.size()) continue;  // not a member of this variant
        // A filled slot means the name came before and its value already converted, so
        // {"x":1,"x":"bad"} reports the duplicate, not the type.
        if (slots[i].index() != 0)
            return unexpected(fail(json::duplicate_field(spec.fields[i].name)));
        slots[i] = TRY(convert(value, spec.fields[i].type));
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        // An absent optional field stays monostate, which build reads as absent.
        if (slots[i].index() == 0 && !spec.fields[i].optional)
            return unexpected(fail(json::missing_field(spec.fields[i].name)));
    }
    return {};
}

tv::expected<void, ReadError> convert_elements(const Kept& kept, const VariantSpec& spec,
                                               Slots& slots) {
    std::size_t next = 0;
    // Elements fill the fields in order: for ["MouseWheel",120], delta takes 120, horizontal is
    // skipped as optional with none left, and x then fails with invalid length 2.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (next == kept.elements.size()) {
            // An optional member with no element left is absent and the count goes on.
            if (spec.fields[i].optional) continue;
            return unexpected(fail(json::invalid_length(i, spec.too_few)));
        }
        slots[i] = TRY(convert(kept.elements[next++], spec.fields[i].type));
    }
    // Elements left after every field is filled: ["MouseMove",1,2,3] fills both fields with next =
    // 2 and reports length 3, expected 2.
    if (next < kept.elements.size()) {
        return unexpected(
            fail(json::invalid_length(kept.elements.size(), json::elements_in_sequence(next))));
    }
    return {};
}

// These accessors take the alternative convert produced for the field; convert already checked the
// range, so the narrowing keeps the value.
std::uint16_t u16(const Slot& s) { return static_cast<std::uint16_t>(std::get<std::uint64_t>(s)); }
bool boolean(const Slot& s, bool absent = false) {
    return s.index() == 0 ? absent : std::get<bool>(s);
}
// Moves the text out, so each text slot can be read only once.
std::string text(Slot& s) { return std::move(std::get<std::string>(s)); }

// variant follows VARIANTS and each slot index follows the field tables; convert and the
// missing-field check leave each required slot holding the alternative asked for here.
Command build(std::size_t variant, Slots& s) {
    switch (variant) {
        case 0: {
            command::Connect c;
            c.protocol_version = static_cast<std::uint8_t>(std::get<std::uint64_t>(s[0]));
            c.host = text(s[1]);
            c.port = u16(s[2]);
            c.username = text(s[3]);
            {
                // From here on the password lives in secret bytes; the slot's text is zeroed.
                auto& password = std::get<std::string>(s[4]);
                c.password = wire::SecretText::from_text(password);
                wire::wipe(password.data(), password.size());
            }
            // An absent domain leaves c.domain as the Connect default.
            if (s[5].index() != 0) c.domain = std::move(std::get<std::optional<std::string>>(s[5]));
            c.width = u16(s[6]);
            c.height = u16(s[7]);
            c.enable_credssp = boolean(s[8]);
            return c;
        }
        case 1: return command::MouseMove{u16(s[0]), u16(s[1])};
        case 2:
            return command::MouseButton{std::get<MouseButton>(s[0]), boolean(s[1]), u16(s[2]),
                                        u16(s[3])};
        case 3: {
            // A non-negative delta was read as unsigned, a negative one as signed.
            auto delta = s[0].index() == 1
                             ? static_cast<std::int64_t>(std::get<std::uint64_t>(s[0]))
                             : std::get<std::int64_t>(s[0]);
            // delta passed the i16 range check, so the cast keeps it; an absent horizontal reads
            // as false.
            return command::MouseWheel{static_cast<std::int16_t>(delta), boolean(s[1], false),
                                       u16(s[2]), u16(s[3])};
        }
        case 4: return command::KeyScancode{u16(s[0]), boolean(s[1]), boolean(s[2])};
        // Shutdown, whose object form never filled a slot.
        default: return command::Shutdown{};
    }
}

}  // namespace

tv::expected<Command, ReadError> deserialize_command(json::Reader& r) {
    // Peeks the first non-whitespace character; a line that is empty or only whitespace fails as
    // end of input.
    auto c = r.peek_non_ws();
    if (!c) return unexpected(r.peek_error(json::syntax::EOF_WHILE_PARSING_VALUE));
    // Any first character other than a brace or bracket fails as the wrong type for the whole
    // command.
    tv::expected<Kept, ReadError> kept =
        *c == '{'   ? read_object_form(r)
        : *c == '[' ? read_array_form(r)
                    : tv::expected<Kept, ReadError>(
                          unexpected(r.invalid_type_here("internally tagged enum Command")));
    if (!kept) return unexpected(std::move(kept).error());

    // Shutdown takes no member: its object form ignores every member, its array form must
    // end after the name.
    const VariantSpec& spec = SPECS[kept->variant];
    Slots slots;
    if (kept->variant != SHUTDOWN || kept->array_form) {
        TRY(kept->array_form ? convert_elements(*kept, spec, slots)
                             : convert_members(*kept, spec, slots));
    }
    return build(kept->variant, slots);
}

errors::Result<Command> parse_command(std::string_view line) {
    json::Reader r(line);
    auto command = TRY(deserialize_command(r));
    // The rest of the line is checked only after the command is built, so a member failure is
    // reported before trailing characters.
    TRY(r.end());
    return command;
}

}  // namespace worker
