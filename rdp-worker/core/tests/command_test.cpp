/*
 * Tests parse_command on fixed lines, each paired with the Command it must give or the exact
 * one-line failure text. The tables are grouped by kind: forms that parse, and failures found
 * while reading the JSON, which end with a line and column. Further tables cover failures found
 * while converting members, which carry no position, the button forms, Connect, and a password
 * that must never appear in a failure. Each table runs through check, and a last test shows a
 * parsed command keeps its texts after the source line changes.
 */
#include "worker_core/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using worker::Command;
using worker::MouseButton;
namespace cmd = worker::command;

// Either the command a line gives or the failure text it gives.
using Outcome = std::variant<Command, std::string>;

struct Case {
    std::string line;
    Outcome want;
};

// On a mismatch a command is shown only by its variant index, enough to tell which alternative
// came back.
std::string show(const Outcome& o) {
    if (auto* s = std::get_if<std::string>(&o)) return "failure: " + *s;
    return "command #" + std::to_string(std::get<Command>(o).index());
}

// EXPECT_EQ does not stop the test, so each table reports every failing case, not just the first.
void check(const Case& c) {
    auto got = worker::parse_command(c.line);
    // one_line renders a failure as the single line the tables spell out, position included when
    // the reader gave one.
    Outcome o = got ? Outcome(*got) : Outcome(got.error().one_line());
    // The whole Outcome is compared, so a command must equal the wanted one and a failure must
    // match its text exactly.
    EXPECT_EQ(o, c.want) << "line: " << c.line << "\n got " << show(o) << "\nwant " << show(c.want);
}

// depth opening brackets then as many closing ones: nested(2) is "[[]]".
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Tail of every unknown-variant failure, listing the names in VARIANTS order.
const std::string UNKNOWN =
    ", expected one of `Connect`, `MouseMove`, `MouseButton`, `MouseWheel`, `KeyScancode`, "
    "`Shutdown`";

TEST(ParseCommand, ObjectAndArrayForms) {
    const Command move = cmd::MouseMove{10, 20};
    // Members may come in any order with "type" anywhere, unknown and repeated extra members are
    // ignored, and escapes in keys and names are decoded before matching. Shutdown's object form
    // ignores every member, even repeated or ill-typed ones. MouseWheel's horizontal may be left
    // out of the object form and then reads as false.
    const Case cases[] = {
        {R"({"type":"MouseMove","x":10,"y":20})", move},
        {R"({"y":20,"x":10,"type":"MouseMove"})", move},
        {R"({"type":"MouseMove","x":10,"y":20,"extra":[1,{"a":null}],"extra":0})", move},
        {R"(["MouseMove",10,20])", move},
        {R"( { "type" : "MouseMove" , "x" : 10 , "y" : 20 } )", move},
        {R"({"type":"Mouse\u004dove","x":1,"y":2})", cmd::MouseMove{1, 2}},
        {R"({"typ\u0065":"MouseMove","x":1,"y":2})", cmd::MouseMove{1, 2}},
        {R"({"type":"MouseMove","x":65535,"y":0})", cmd::MouseMove{65535, 0}},
        {R"({"type":"Shutdown","reason":"bye"})", cmd::Shutdown{}},
        {R"({"type":"Shutdown","x":"not a number","x":[]})", cmd::Shutdown{}},
        {R"(["Shutdown"])", cmd::Shutdown{}},
        {R"({"type":"KeyScancode","scancode":300,"extended":true,"pressed":false})",
         cmd::KeyScancode{300, true, false}},
        {R"(["KeyScancode",30,false,true])", cmd::KeyScancode{30, false, true}},
        {R"({"type":"MouseWheel","delta":-120,"x":5,"y":6})", cmd::MouseWheel{-120, false, 5, 6}},
        {R"({"type":"MouseWheel","delta":32767,"horizontal":true,"x":5,"y":6})",
         cmd::MouseWheel{32767, true, 5, 6}},
        {R"(["MouseWheel",-32768,true,1,2])", cmd::MouseWheel{-32768, true, 1, 2}},
        // A member of another variant is ignored.
        {R"({"type":"MouseMove","x":1,"y":2,"delta":"x","pressed":3})", cmd::MouseMove{1, 2}},
        // A value nested in 126 arrays inside the command's own object is within the limit.
        {R"({"type":"MouseMove","x":1,"y":2,"deep":)" + nested(126) + "}", cmd::MouseMove{1, 2}},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseCommand, Phase1Failures) {
    // Columns count raw characters up to the last one read: in {"type":"Jump"} column 14 is the
    // closing quote of the name, and an empty line fails at column 0. An unknown name fails before
    // anything after it is read, so an unfinished object or array behind it does not matter. The
    // command's own object or array is the first nesting level. nested(128) fails at column 1
    // because its first element is an array, not a name, so depth never comes into play.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"hello", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
        {"5",
         "invalid type: integer `5`, expected internally tagged enum Command at line 1 column 1"},
        {"-0",
         "invalid type: floating point `-0.0`, expected internally tagged enum Command at line 1 column 2"},
        {R"("MouseMove")",
         R"(invalid type: string "MouseMove", expected internally tagged enum Command at line 1 column 11)"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {R"({"type":"Jump"})", "unknown variant `Jump`" + UNKNOWN + " at line 1 column 14"},
        {R"({"type":"mousemove","x":1,"y":2})",
         "unknown variant `mousemove`" + UNKNOWN + " at line 1 column 19"},
        {"{\"type\":\"J\xc3\xbcmp\"}",
         "unknown variant `J\xc3\xbcmp`" + UNKNOWN + " at line 1 column 15"},
        {R"({"type":"J\u0075mp"})", "unknown variant `Jump`" + UNKNOWN + " at line 1 column 19"},
        {R"({"type":"Jump","x":)", "unknown variant `Jump`" + UNKNOWN + " at line 1 column 14"},
        {R"(["Jump",)", "unknown variant `Jump`" + UNKNOWN + " at line 1 column 7"},
        {R"({"x":1,"type":"MouseMove")", "EOF while parsing an object at line 1 column 25"},
        {R"({"x":10})", "missing field `type` at line 1 column 8"},
        {R"({"Type":"Shutdown"})", "missing field `type` at line 1 column 19"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"[ ]", "missing field `type` at line 1 column 3"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"Shutdown","type":"Shutdown"})", "duplicate field `type` at line 1 column 25"},
        {R"({"type":"Shutdown","type" :"Shutdown"})", "duplicate field `type` at line 1 column 26"},
        {R"({"type":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":["Shutdown"]})",
         "invalid type: sequence, expected variant identifier at line 1 column 8"},
        {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {R"([true])",
         "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        {R"({"type":"Shutdown"} x)", "trailing characters at line 1 column 21"},
        {R"({"type":"MouseMove","x":1,"y":2,})", "trailing comma at line 1 column 33"},
        {R"(["MouseMove",1,2,])", "trailing comma at line 1 column 18"},
        {R"({"type":"MouseMove","x":1,"y":2,"z":1e400})",
         "number out of range at line 1 column 41"},
        {R"({"type":"MouseMove","x":1,"y":2,"z":[1,]})", "trailing comma at line 1 column 40"},
        {R"({"type":"MouseMove","x":1,"y":2,"z":tru})", "expected ident at line 1 column 40"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"type" "Shutdown"})", "expected `:` at line 1 column 9"},
        {R"({"type":"Shutdown" "x":1})", "expected `,` or `}` at line 1 column 20"},
        {R"(["Shutdown" 1])", "expected `,` or `]` at line 1 column 13"},
        {R"(["Shutdown",)", "EOF while parsing a value at line 1 column 12"},
        {R"(["Shutdown")", "EOF while parsing a list at line 1 column 11"},
        {"{\"type\":\"Shut\ndown\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Syntax comes before the members: the x is never looked at.
        {R"({"type":"MouseMove","x":"a","y":})", "expected value at line 1 column 33"},
        // Nested in 127 arrays: the 127th bracket opens level 128.
        {R"({"type":"MouseMove","x":1,"y":2,"deep":)" + nested(127) + "}",
         "recursion limit exceeded at line 1 column 166"},
        {R"(["Shutdown",)" + nested(127) + "]", "recursion limit exceeded at line 1 column 139"},
        {nested(128), "invalid type: sequence, expected variant identifier at line 1 column 1"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseCommand, MemberFailures) {
    // Puts x last after a valid y, so each case varies only the value of x.
    auto x = [](std::string v) { return R"({"type":"MouseMove","y":1,"x":)" + v + "}"; };
    // Member failures carry no line or column. In the first case the missing x is reported before
    // the trailing x is reached. 18446744073709551616 is past the largest u64 and is read as
    // floating point, so it fails as the wrong type, not the wrong value. An array one element
    // short names the struct variant with its element count; one too long names the number of
    // fields filled.
    const Case cases[] = {
        {R"({"type":"MouseMove"} x)", "missing field `x`"},
        {R"({"type":"MouseMove","x":10})", "missing field `y`"},
        {R"({"type":"MouseMove","y":1})", "missing field `x`"},
        {R"({"type":"MouseMove","x":1,"x":2,"y":3})", "duplicate field `x`"},
        {R"({"type":"MouseMove","x":1,"x":"bad","y":3})", "duplicate field `x`"},
        {x("10.0"), "invalid type: floating point `10.0`, expected u16"},
        {x("1e2"), "invalid type: floating point `100.0`, expected u16"},
        {x("1e20"), "invalid type: floating point `1e+20`, expected u16"},
        {x("-0"), "invalid type: floating point `-0.0`, expected u16"},
        {x("18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
        {x("65536"), "invalid value: integer `65536`, expected u16"},
        {x("70000"), "invalid value: integer `70000`, expected u16"},
        {x("-1"), "invalid value: integer `-1`, expected u16"},
        {x("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected u16"},
        {x("-9223372036854775808"), "invalid value: integer `-9223372036854775808`, expected u16"},
        {x(R"("10")"), R"(invalid type: string "10", expected u16)"},
        {x(R"("a\"\\\t\u0001")"), R"(invalid type: string "a\"\\\t\u{1}", expected u16)"},
        {x("null"), "invalid type: null, expected u16"},
        {x("true"), "invalid type: boolean `true`, expected u16"},
        {x("[1]"), "invalid type: sequence, expected u16"},
        {x("{}"), "invalid type: map, expected u16"},
        {R"(["MouseMove",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["MouseMove",1])",
         "invalid length 1, expected struct variant Command::MouseMove with 2 elements"},
        {R"(["MouseMove"])",
         "invalid length 0, expected struct variant Command::MouseMove with 2 elements"},
        {R"(["MouseMove","a"])", R"(invalid type: string "a", expected u16)"},
        {R"({"type":"MouseWheel","delta":-120,"horizontal":null,"x":5,"y":6})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"MouseWheel","delta":40000,"x":5,"y":6})",
         "invalid value: integer `40000`, expected i16"},
        {R"({"type":"MouseWheel","delta":-40000,"x":5,"y":6})",
         "invalid value: integer `-40000`, expected i16"},
        {R"({"type":"MouseWheel","delta":32768,"x":5,"y":6})",
         "invalid value: integer `32768`, expected i16"},
        {R"({"type":"MouseWheel","delta":-32769,"x":5,"y":6})",
         "invalid value: integer `-32769`, expected i16"},
        {R"(["MouseWheel",120])",
         "invalid length 2, expected struct variant Command::MouseWheel with 4 elements"},
        {R"(["MouseWheel",120,5,6])", "invalid type: integer `5`, expected a boolean"},
        {R"({"type":"KeyScancode","scancode":30,"extended":false})", "missing field `pressed`"},
        {R"({"type":"KeyScancode","scancode":30,"extended":false,"pressed":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"(["KeyScancode",1,true,false,0])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["Shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Shutdown",1,2])", "invalid length 2, expected 0 elements in sequence"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseCommand, MouseButtonForms) {
    // Wraps a button value in an otherwise valid pressed MouseButton line at (5, 6).
    auto obj = [](std::string b) {
        return R"({"type":"MouseButton","button":)" + b + R"(,"pressed":true,"x":5,"y":6})";
    };
    const Command right = cmd::MouseButton{MouseButton::Right, true, 5, 6};
    // A button is a name or a one-key map whose value is null or an empty map, in both forms, and
    // names match case-sensitively. A map with no key, two keys or the same key twice fails as not
    // a single key. Any other value under the key fails as not a unit.
    const Case cases[] = {
        {obj(R"("Right")"), right},
        {obj(R"({"Right":null})"), right},
        {obj(R"({"Right":{}})"), right},
        {R"(["MouseButton","Right",true,5,6])", right},
        {R"(["MouseButton",{"Right":null},true,5,6])", right},
        {obj(R"("Left")"), cmd::MouseButton{MouseButton::Left, true, 5, 6}},
        {obj(R"("Middle")"), cmd::MouseButton{MouseButton::Middle, true, 5, 6}},
        {obj(R"("right")"), "unknown variant `right`, expected one of `Left`, `Right`, `Middle`"},
        {obj(R"({"right":null})"),
         "unknown variant `right`, expected one of `Left`, `Right`, `Middle`"},
        {obj("1"), "invalid type: integer `1`, expected string or map"},
        {obj("null"), "invalid type: null, expected string or map"},
        {obj("[]"), "invalid type: sequence, expected string or map"},
        {obj("{}"), "invalid value: map, expected map with a single key"},
        {obj(R"({"Left":null,"Right":null})"),
         "invalid value: map, expected map with a single key"},
        {obj(R"({"Left":null,"Left":null})"), "invalid value: map, expected map with a single key"},
        {obj(R"({"Left":1})"), "invalid type: integer `1`, expected unit"},
        {obj(R"({"Left":{"a":1}})"), "invalid type: map, expected unit"},
        {obj(R"({"Left":[]})"), "invalid type: sequence, expected unit"},
        {R"(["MouseButton","Right",true,5])",
         "invalid length 3, expected struct variant Command::MouseButton with 4 elements"},
    };
    for (const auto& c : cases) check(c);
}

// Starts a Connect line with its first five members fixed and appends the rest and the closing
// brace; members must not end with a comma.
std::string connect(std::string members) {
    return R"({"type":"Connect","protocol_version":1,"host":"srv","port":3389,)"
           R"("username":"u","password":"p",)" +
           members + "}";
}

TEST(ParseCommand, Connect) {
    // The command each complete line without a domain, or with domain null, must give.
    cmd::Connect base{1, "srv", 3389, "u", "p", std::nullopt, 1024, 768, true};
    // with_domain and with_version copy base and change one member, so each expected command
    // differs from base in one place.
    auto with_domain = [&](std::optional<std::string> d) {
        auto c = base;
        c.domain = std::move(d);
        return Command(c);
    };
    auto with_version = [&](std::uint8_t v) {
        auto c = base;
        c.protocol_version = v;
        return Command(c);
    };
    const std::string size = R"("width":1024,"height":768,"enable_credssp":true)";
    // An empty domain stays a present empty string, distinct from null. Any u8 protocol version is
    // taken, 0 and 2 included, while 256 fails the range. Failures follow member order: in the
    // credssp case the bad boolean comes before width is found missing. In the array form a domain
    // left out is skipped as optional, so five elements after the name report length 6 at width; a
    // number in the domain's place fails as not a string.
    const Case cases[] = {
        {connect(size), base},
        {connect(R"("domain":null,)" + size), base},
        {connect(R"("domain":"",)" + size), with_domain("")},
        {connect(R"("domain":"CORP",)" + size), with_domain("CORP")},
        {R"(["Connect",1,"srv",3389,"u","p","CORP",1024,768,true])", with_domain("CORP")},
        {R"(["Connect",1,"srv",3389,"u","p",null,1024,768,true])", base},
        {R"({"type":"Connect","protocol_version":0,"host":"srv","port":3389,"username":"u","password":"p",)" +
             size + "}",
         with_version(0)},
        {R"({"type":"Connect","protocol_version":2,"host":"srv","port":3389,"username":"u","password":"p",)" +
             size + "}",
         with_version(2)},
        {R"({"type":"Connect","protocol_version":256,"host":"srv","port":3389,"username":"u","password":"p",)" +
             size + "}",
         "invalid value: integer `256`, expected u8"},
        {connect(R"("height":768,"enable_credssp":true)"), "missing field `width`"},
        {R"({"type":"Connect","protocol_version":1,"port":3389,"username":"u","password":"p","height":1})",
         "missing field `host`"},
        {connect(R"("domain":null,"domain":"x",)" + size), "duplicate field `domain`"},
        {connect(R"("domain":5,)" + size), "invalid type: integer `5`, expected a string"},
        {connect(R"("enable_credssp":"yes","width":1,"height":1)"),
         R"(invalid type: string "yes", expected a boolean)"},
        {connect(R"("port":1,)" + size), "duplicate field `port`"},
        {R"(["Connect",1,"srv",3389,"u","p"])",
         "invalid length 6, expected struct variant Command::Connect with 9 elements"},
        {R"(["Connect",1,"srv",3389,"u","p","d",1024])",
         "invalid length 7, expected struct variant Command::Connect with 9 elements"},
        {R"(["Connect",1,"srv",3389,"u","p","d",1024,768,true,0])",
         "invalid length 10, expected 9 elements in sequence"},
        {R"(["Connect",1,"srv",3389,"u","p",1024,768,true])",
         "invalid type: integer `1024`, expected a string"},
        {R"({"type":"Connect","protocol_version":1,"host":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"type":"Connect","username":12345})",
         "invalid type: integer `12345`, expected a string"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseCommand, PasswordValueNeverInAFailure) {
    // A password of the wrong type is named by its kind alone, for every JSON kind and in both
    // forms. Each line lacks most Connect members, yet the password failure wins because members
    // convert in input order before missing fields are sought. A repeated password names only the
    // field.
    const Case cases[] = {
        {R"({"type":"Connect","password":12345})", "invalid type: integer, expected a string"},
        {R"({"type":"Connect","password":-12345})", "invalid type: integer, expected a string"},
        {R"({"type":"Connect","password":1.5})", "invalid type: floating point, expected a string"},
        {R"({"type":"Connect","password":true})", "invalid type: boolean, expected a string"},
        {R"({"type":"Connect","password":null})", "invalid type: null, expected a string"},
        {R"({"type":"Connect","password":["s3cret"]})",
         "invalid type: sequence, expected a string"},
        {R"({"type":"Connect","password":{"s3cret":1}})", "invalid type: map, expected a string"},
        {R"(["Connect",1,"h",1,"u",987654])", "invalid type: integer, expected a string"},
        {R"({"type":"Connect","password":"s3cret","password":"s3cret"})",
         "duplicate field `password`"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseCommand, CommandOwnsItsTexts) {
    std::string line =
        R"({"type":"Connect","protocol_version":1,"host":"srv","port":1,)"
        R"("username":"u","password":"p","width":1,"height":1,"enable_credssp":false})";
    auto c = worker::parse_command(line);
    // ASSERT_TRUE stops the test on a failed parse, before std::get could throw.
    ASSERT_TRUE(c);
    // Overwriting the source line after parsing leaves the host intact, so the command holds its
    // own copy of the host text, not a view into the line.
    line.assign(line.size(), 'x');
    EXPECT_EQ(std::get<cmd::Connect>(*c).host, "srv");
}

}  // namespace
