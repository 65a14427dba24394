/*
 * Holds the template engine to exact output and exact error text: a source is parsed into a set,
 * the set runs on a value, and the appended text is compared with a literal or with a reference.
 * Most tables go through helpers that turn a parse or execution error into a text starting with
 * ERROR, so pages and failures compare alike. Tests that need partial output, a reused set or
 * several sources call Parse and Execute themselves. The escaping tests compare the engine with
 * slow reference functions that treat one byte at a time, which are in turn pinned by literal
 * cases.
 */
#include "tmpl/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "tmpl/funcs.h"

namespace zolmer::tmpl {
namespace {

// The source is named t, which is why expected messages read "template: t:LINE". The Source is a
// local that ends with this call while the returned set is used afterwards, so the tests rely on a
// set not needing the Source object once Parse is done. The characters behind text belong to the
// caller.
base::Result<std::unique_ptr<Set>> ParseOne(Mode mode, std::string_view text, FuncMap funcs = {}) {
  const Source src{"t", text};
  // Parse takes a span of sources; this one views the single local as an array of length one.
  return Set::Parse(mode, std::move(funcs), std::span(&src, 1));
}

// Renders text as template "t" on data; a parse or execution error comes back as "ERROR: ...".
std::string Render(Mode mode, std::string_view text, const Value& data, FuncMap funcs = {}) {
  // funcs is taken by value and moved on, so a test can hand the same map to many renders and
  // still own it.
  auto set = ParseOne(mode, text, std::move(funcs));
  if (!set) return "ERROR: " + set.error().message();
  std::string out;
  // On an execution error the partly filled out is dropped and only the message comes back. A test
  // about what was written before the error has to call Execute with its own string.
  if (auto e = (*set)->Execute("t", data, out); !e) return "ERROR: " + e.error().message();
  return out;
}

std::string Text(std::string_view text, const Value& data = {}) {
  return Render(Mode::kText, text, data);
}
std::string HTML(std::string_view text, const Value& data = {}) {
  return Render(Mode::kHTML, text, data);
}

// The data most tables run on. There is no key Missing, so .Missing stands for an absent field,
// while Zero, Empty and None are present but count as false. Table is given as b then a, which
// lets a test tell the order of insertion from sorted order: ranging over it gives b2a1.
Value Page() {
  return Map{
      {"Name", "web"},
      {"Count", 3},
      {"Zero", 0},
      {"Empty", ""},
      {"Ok", true},
      {"User", Map{{"Email", "a@b.c"}, {"Role", "owner"}}},
      {"Items", List{"x", "y", "z"}},
      {"None", List{}},
      {"Table", Map{{"b", 2}, {"a", 1}}},
  };
}

TEST(TemplateTest, Language) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Some results are easy to misread. print puts a space only between two neighbours that are both
  // not texts, so 1 2 "a" 3 becomes 1 2a3. and and or give back the deciding operand, not a
  // boolean: and .Zero .Missing.X prints 0. Ranging over an absent field takes the else branch,
  // and a field of an absent field prints nothing. Trim markers remove newlines as well as spaces,
  // but only on the side where they stand.
  const Case cases[] = {
      {"{{.Name}}-{{.User.Email}}-{{.Missing}}-{{.Missing.Deeper}}", "web-a@b.c--"},
      {"{{if .Ok}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Zero}}a{{else if .Empty}}b{{else if .Count}}c{{else}}d{{end}}", "c"},
      {"{{if not .Items}}empty{{else}}{{len .Items}}{{end}}", "3"},
      {"{{range .Items}}[{{.}}]{{end}}", "[x][y][z]"},
      {"{{range $i, $e := .Items}}{{$i}}={{$e}} {{end}}", "0=x 1=y 2=z "},
      {"{{range .None}}x{{else}}none{{end}}", "none"},
      {"{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"{{range $k, $v := .Table}}{{$k}}{{$v}}{{end}}", "b2a1"},
      {"{{range .Items}}{{if eq . \"y\"}}{{break}}{{end}}{{.}}{{end}}", "x"},
      {"{{range .Items}}{{if eq . \"y\"}}{{continue}}{{end}}{{.}}{{end}}", "xz"},
      {"{{range .Items}}{{$.Name}}{{end}}", "webwebweb"},
      {"{{with .User}}{{.Role}}{{else}}nobody{{end}}", "owner"},
      {"{{with .Empty}}x{{else with .Name}}{{.}}{{end}}", "web"},
      {"{{$x := .Count}}{{if .Ok}}{{$x = 7}}{{end}}{{$x}}", "7"},
      {"{{.Items | len}} {{index .Items 1}} {{index .Table \"a\"}} {{index . \"Name\"}}",
       "3 y 1 web"},
      {"{{(index .Items 2)}}{{(.User).Email}}", "za@b.c"},
      {"{{eq .Name \"api\" \"web\"}} {{ne .Count 3}} {{lt 1 2}} {{gt 1.5 2}} {{le \"a\" \"a\"}} "
       "{{ge .Count 4}}",
       "true false true false true false"},
      {"{{eq .Missing nil}} {{eq .Count 3.0}}", "true true"},
      {"{{and .Ok .Count}} {{and .Zero .Missing.X}} {{or .Empty .Name}} {{or .Zero .Empty}}",
       "3 0 web "},
      {"{{print 1 2 \"a\" 3}} {{print .Ok}}", "1 2a3 true"},
      {"a  {{- /* note */ -}}  b{{/* another */}}", "ab"},
      {"{{- \"x\" }}  \n  {{- 12 -}}  \n y", "x12y"},
      {"{{`raw\\n`}}{{\"tab\\t\\x41\"}}", "raw\\ntab\tA"},
      {"{{-3}} {{0x10}} {{1.5}} {{true}} {{nil}}", "-3 16 1.5 true "},
      {"{{define \"row\"}}<{{.}}>{{end}}{{range .Items}}{{template \"row\" .}}{{end}}",
       "<x><y><z>"},
      {"{{block \"part\" .Name}}[{{.}}]{{end}}", "[web]"},
      {"{{.Table}} {{.Items}}", "map[b:2 a:1] [x y z]"},
  };
  // Page() is built anew for each row, and the template text is attached so that a failure names
  // its row.
  for (const auto& c : cases) EXPECT_EQ(Text(c.text, Page()), c.want) << c.text;
}

// These mistakes must be reported by Parse, before there is any data. The row with $z shows that
// variable scope is settled at this stage too: $z is declared inside an if, so after its end the
// name is undefined, although $y, declared outside, is not complained about.
TEST(TemplateTest, ParseErrorsNameTheTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a\n{{nosuch .}}", "template: t:2: function \"nosuch\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{if .A}}x{{end}}{{$y := 1}}{{if .A}}{{$z := 2}}{{end}}{{$z}}",
       "template: t:1: undefined variable \"$z\""},
      {"{{.A", "template: t:1: unclosed action"},
      {"{{if .A}}x", "template: t:1: unexpected EOF in {{if}}"},
      {"x{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
       "template: t:1: multiple definition of template \"a\""},
      {"{{template \"gone\" .}}", "template: t:1: no such template \"gone\""},
      {"{{.A | .B}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{(.A}}", "template: t:1: unclosed left paren"},
      {"{{\"open}}", "template: t:1: unterminated string"},
      {"{{/* open }}", "template: t:1: unclosed comment"},
      {"{{.A..B}}", "template: t:1: bad field \".A..B\""},
  };
  for (const auto& c : cases) {
    auto set = ParseOne(Mode::kText, c.text);
    // An ASSERT, because the next line reads error(), which is there only when parsing failed. It
    // ends the whole test at the first row that parses.
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error().message(), c.want) << c.text;
  }
}

// Each template here parses, and fails only when it meets the values of Page(). Text() turns the
// failure into a string, so the table needs just the reason that should appear in it.
TEST(TemplateTest, ExecutionErrorsStopTheRender) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Texts and numbers do not compare, so eq .Name 1 fails, whereas the Language table has eq
  // .Count 3.0 giving true across int and float. Lists are refused by eq even against themselves.
  // In the last row a template calls itself without end and is stopped by the depth limit of 100.
  const Case cases[] = {
      {"{{.Name.First}}", "can't evaluate field First in type string"},
      {"{{index .Items 5}}", "error calling index: index out of range: 5"},
      {"{{index .Items -1}}", "error calling index: index out of range: -1"},
      {"{{range .Count}}{{end}}", "range can't iterate over 3"},
      {"{{len .Count}}", "error calling len: len of type int"},
      {"{{lt .Name 1}}", "error calling lt: invalid type for comparison"},
      {"{{eq .Name 1}}", "error calling eq: incompatible types for comparison"},
      {"{{eq .Items .Items}}", "error calling eq: non-comparable type"},
      {"{{.Name 1}}", "can't give argument to non-function"},
      // Each form of operand and condition fails alike.
      {"{{range .Items}}{{.X}}{{end}}", "can't evaluate field X in type string"},
      {"{{range .Items}}{{if .X}}{{end}}{{end}}", "can't evaluate field X in type string"},
      {"{{if $.Name.First}}{{end}}", "can't evaluate field First in type string"},
      {"{{if eq .Name.First \"x\"}}{{end}}", "can't evaluate field First in type string"},
      {"{{if eq .Name 1}}{{end}}", "error calling eq: incompatible types for comparison"},
      {"{{if not .Name .Count}}{{end}}", "error calling not: wrong number of args: want 1 got 2"},
      {"{{with .Name.First}}{{end}}", "can't evaluate field First in type string"},
      {"{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" .}}",
       "exceeded maximum template depth (100)"},
  };
  for (const auto& c : cases) {
    const std::string got = Text(c.text, Page());
    // Only the start of the prefix is checked, because the failing template is not t in every row:
    // the recursive row fails inside loop.
    EXPECT_TRUE(got.starts_with("ERROR: template: ")) << c.text << " -> " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " -> " << got;
  }
  // What was written before the error stays; the error names the template and line.
  auto set = ParseOne(Mode::kText, "ok\n{{index .Items 9}}");
  std::string out;
  auto r = (*set)->Execute("t", Page(), out);
  // The literal text and newline in front of the failing action have already been appended, and
  // Execute leaves them there.
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(r.error().message(),
            "template: t:2: executing \"t\": error calling index: index out of range: 9");
  set = ParseOne(Mode::kText, "ok\n{{range .Items}}{{.}}\n{{if .X}}{{end}}{{end}}");
  // Execute appends, so without this the "ok" line of the previous run would still stand in front
  // of the new output.
  out.clear();
  r = (*set)->Execute("t", Page(), out);
  EXPECT_EQ(out, "ok\nx\n");
  EXPECT_EQ(r.error().message(),
            "template: t:3: executing \"t\": can't evaluate field X in type string");
  // An unknown name fails before any template runs, so the message has neither a line nor an
  // executing part.
  EXPECT_EQ((*set)->Execute("other", Page(), out).error().message(),
            "template: no template \"other\" is defined");
}

TEST(TemplateTest, RegisteredFunctionsAndTheirErrors) {
  FuncMap f;
  f["twice"] = [](std::span<const Value> a) -> base::Result<Value> {
    // The count is checked before a[0] is read and the kind before as_int(), so a wrong call ends
    // in an error of the function's own wording.
    if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) return base::Fail("want one int");
    return Value(a[0].as_int() * 2);
  };
  // A piped value arrives as an argument of the next stage: Count is 3, the first twice makes 6
  // and the second 12.
  EXPECT_EQ(Render(Mode::kText, "{{twice 4}} {{.Count | twice | twice}}", Page(), f), "8 12");
  // .Name is the text web, so the kind check fails. The engine puts the template, the line and the
  // function's name in front of the function's own message.
  EXPECT_EQ(Render(Mode::kText, "{{twice .Name}}", Page(), f),
            "ERROR: template: t:1: executing \"t\": error calling twice: want one int");
}

// A function made of one that writes its text prints, in every context and as an argument,
// what the same function made to return a value does; a failure keeps none of what it wrote.
TEST(TemplateTest, TextFunctionsPrintAsTheirValues) {
  // Writes six characters that include markup before it looks at its argument. A negative number
  // therefore fails with text already written, which is the case where the engine has something to
  // take back.
  auto write = [](std::span<const Value> a, std::string& out) -> base::Result<void> {
    out += "<b>&\"+";
    if (a[0].as_int() < 0) return base::Fail("negative");
    out += std::to_string(a[0].as_int());
    return {};
  };
  FuncMap f;
  f["text"] = Function::OfText(write);
  // The same lambda, copied in, but writing to a local string that is returned as a Value. The two
  // registered functions differ only in how the engine gets the text, so any difference between
  // their pages comes from the engine.
  f["value"] = [write](std::span<const Value> a) -> base::Result<Value> {
    std::string s;
    // On failure the local string is dropped with whatever was written to it, which is the
    // behaviour the text form has to match.
    if (auto r = write(a, s); !r) return base::Fail(r.error());
    return Value(std::move(s));
  };
  // F followed by a space is a placeholder for the function's name. The rows put the call in text,
  // a quoted attribute, a textarea, a whole URL, a URL query and a script, and then use it as a
  // piped value and as an argument.
  const char* const uses[] = {
      "<p>{{F 1}}</p>",
      "<p title='{{F 2}}'></p>",
      "<textarea>{{F 3}}</textarea>",
      "<a href=\"{{F 4}}\"></a>",
      "<a href=\"/x?q={{F 5}}\"></a>",
      "<script>var t = {{F 6}};</script>",
      "<p>{{F 7 | print}} {{len (F 8)}} {{if eq (F 9) \"<b>&\\\"+9\"}}same{{end}}</p>",
  };
  for (std::string use : uses) {
    std::string with_value = use, with_text = use;
    // Replaces only the letter and keeps the space, so F 7 becomes value 7 in one copy and text 7
    // in the other. Both copies start equal and lose one placeholder per pass, so the find in
    // with_text succeeds whenever the one in with_value does. Neither new name contains the
    // placeholder, so the loop ends.
    for (std::size_t at; (at = with_value.find("F ")) != std::string::npos;) {
      with_value.replace(at, 1, "value");
      with_text.replace(with_text.find("F "), 1, "text");
    }
    // A template that failed in both forms would also compare equal here, since errors come back
    // as text; the literal results after the loop rule that out for the uses they cover.
    EXPECT_EQ(Render(Mode::kHTML, with_text, {}, f), Render(Mode::kHTML, with_value, {}, f)) << use;
    EXPECT_EQ(Render(Mode::kText, with_text, {}, f), Render(Mode::kText, with_value, {}, f)) << use;
  }
  // Fixes the page itself and not just the agreement of the two forms: each of the markup
  // characters, the plus sign included, becomes a reference, and b and 1 pass through.
  EXPECT_EQ(Render(Mode::kHTML, "<p>{{text 1}}</p>", {}, f), "<p>&lt;b&gt;&amp;&#34;&#43;1</p>");
  EXPECT_EQ(
      Render(Mode::kText,
             "{{text 7 | print}} {{len (text 8)}} {{if eq (text 9) \"<b>&\\\"+9\"}}same{{end}}", {},
             f),
      "<b>&\"+7 7 same");
  EXPECT_EQ(Render(Mode::kHTML, "<p>{{text -1}}</p>", {}, f),
            "ERROR: template: t:1: executing \"t\": error calling text: negative");
  // Render() would drop the output of a failed run, so this part runs the set directly.
  auto set = ParseOne(Mode::kHTML, "<p>{{text -1}}</p>", f);
  ASSERT_TRUE(set) << set.error().message();
  std::string out;
  EXPECT_FALSE((*set)->Execute("t", {}, out));
  // The literal tag before the call stays, while the six characters the function wrote before
  // failing are gone.
  EXPECT_EQ(out, "<p>");
}

TEST(TemplateTest, CalledTemplatesHaveTheirOwnVariables) {
  const Value data = Map{{"Items", List{"x", "y"}}, {"Name", "web"}};
  struct Case {
    const char* text;
    const char* want;
  };
  // For the first element of the first row the call prints its own $x, in, and its own $, x; back
  // in the caller $x is still out, which gives inxout; as the first piece. $.Name after the loop
  // shows that the caller's $ is the page data again.
  const Case cases[] = {
      // $ is the argument inside the call; the caller's variables are back after it.
      {"{{define \"in\"}}{{$x := \"in\"}}{{$x}}{{$}}{{end}}"
       "{{$x := \"out\"}}{{range .Items}}{{template \"in\" .}}{{$x}};{{end}}{{$.Name}}",
       "inxout;inyout;web"},
      // Nested calls, each with its own $.
      {"{{define \"a\"}}[{{$}}{{template \"b\" \"B\"}}{{$}}]{{end}}"
       "{{define \"b\"}}({{$}}){{end}}{{template \"a\" .Name}}",
       "[web(B)web]"},
      // A with's dot stays what it was when the variable it came from changes.
      {"{{$v := \"a\"}}{{with $v}}{{$v = \"b\"}}{{.}}{{$v}}{{end}}", "ab"},
      {"{{$m := .}}{{with $m.Name}}{{$m = 1}}{{.}}{{end}}", "web"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.text, data), c.want) << c.text;
  // An error in a called template names that template.
  EXPECT_EQ(
      Text("{{define \"bad\"}}\n{{index $ 5}}{{end}}{{template \"bad\" .Items}}", data),
      "ERROR: template: bad:2: executing \"bad\": error calling index: index out of range: 5");
}

// Calls of templates that are only text are folded into the caller's text when the set is
// parsed: what a page writes, and the errors it stops at, must stay as if each were called.
TEST(TemplateTest, TemplatesOfTextWriteAsCalled) {
  // want has two readings: the full output, or, when error is set, a part of the message.
  struct Case {
    const char* text;
    const char* want;  // the page, or what its error says
    bool error = false;
  };
  // In the first row a calls b, which is defined later in the source, so folding cannot depend on
  // the order of definitions. Passing the dot adds no work that can fail, but an argument such as
  // index .Items 5 must still be evaluated although the called template never looks at it. The two
  // templates that call each other have no finite text and must run into the depth limit.
  const Case cases[] = {
      {"{{define \"a\"}}<{{template \"b\"}}>{{end}}{{define \"b\"}}b{{end}}"
       "x{{template \"a\" .}}y{{template \"b\" .}}",
       "x<b>yb"},
      {"{{define \"e\"}}{{end}}[{{template \"e\" .}}{{template \"e\"}}]", "[]"},
      {"{{define \"s\"}}s{{end}}{{range .Items}}{{.}}{{template \"s\" .}}{{end}}", "xsyszs"},
      // A call with an argument of its own still works it out, and stops at its error.
      {"{{define \"s\"}}s{{end}}{{template \"s\" .Name}}", "s"},
      {"{{define \"s\"}}s{{end}}{{template \"s\" (index .Items 5)}}",
       "error calling index: index out of range: 5", true},
      {"{{define \"s\"}}s{{end}}{{template \"s\" .Name.First}}",
       "can't evaluate field First in type string", true},
      // Recursion through text is never text.
      {"{{define \"a\"}}a{{template \"b\" .}}{{end}}{{define \"b\"}}b{{template \"a\" .}}"
       "{{end}}{{template \"a\" .}}",
       "exceeded maximum template depth (100)", true},
  };
  // One expected page serves both modes because the rows print only the letters x, y and z, which
  // escaping leaves alone.
  for (Mode mode : {Mode::kText, Mode::kHTML}) {
    for (const auto& c : cases) {
      const std::string got = Render(mode, c.text, Page());
      if (c.error) {
        EXPECT_TRUE(got.starts_with("ERROR: ") && got.contains(c.want)) << c.text << " -> " << got;
      } else {
        EXPECT_EQ(got, c.want) << c.text;
      }
    }
  }
}

// Range elements and template arguments are bound to variables in place; a variable that is
// assigned, or a template that declares many variables of its own, must not change what the
// others read.
TEST(TemplateTest, VariablesKeepTheirValuesWhileOthersChange) {
  const Value data = Map{{"L", List{Map{{"N", "a"}}, Map{{"N", "b"}}}},
                         {"S", "top"},
                         {"M", Map{{"K", "v"}, {"L", List{1, 2}}}}};
  std::string many;  // more variables than a render keeps room for at first
  // fmt writes a doubled brace as a single one, so each pass yields an action such as {{$v0 :=
  // 0}}. The declarations print nothing themselves.
  for (int i = 0; i < 40; ++i) many += fmt::format("{{{{$v{} := {}}}}}", i, i);
  struct Case {
    // A string and not a pointer, because some rows are joined with the 40 declarations at run
    // time and the row has to own the result.
    std::string text;
    const char* want;
  };
  // The row that calls many traces as follows: the call with $s prints arg and then 39, the value
  // of $v39; the caller's own $s prints arg again; the two elements then give a39 and b39.
  // Together that is arg39arga39b39. A wrong argument or a lost caller variable would show up as a
  // changed piece.
  const Case cases[] = {
      // Nested ranges reading the outer element, $ and the inner dot.
      {"{{range $i, $t := .L}}{{$i}}{{range $.L}}[{{$t.N}}{{.N}}{{$.S}}]{{end}}{{end}}",
       "0[aatop][abtop]1[batop][bbtop]"},
      // Assigning the element variable lasts for that element only.
      {"{{range $e := .L}}{{$e.N}}{{$e = \"z\"}}{{$e}}{{end}}", "azbz"},
      // An outer variable assigned in the body keeps the last value.
      {"{{$x := \"none\"}}{{range .L}}{{$x = .N}}{{end}}{{$x}}", "b"},
      // The ranged list stays what it was when its variable is assigned.
      {"{{$m := .M}}{{range $m.L}}{{$m = 5}}{{.}}{{end}}{{$m}}", "125"},
      {"{{$l := .M.L}}{{range $l}}{{$l = 0}}{{.}}{{end}}", "12"},
      // Declarations in the body start again for each element.
      {"{{range .L}}{{$d := .N}}{{$d}}{{end}}", "ab"},
      // A template's argument from a variable, while the template declares many of its own.
      {"{{define \"many\"}}" + many + "{{.}}{{$v39}}{{end}}" +
           "{{$s := \"arg\"}}{{template \"many\" $s}}{{$s}}{{range .L}}{{template \"many\" "
           ".N}}{{end}}",
       "arg39arga39b39"},
      // A with over a variable that is assigned and then outgrown by new ones.
      {"{{$w := .M}}{{with $w}}{{$w = 1}}" + many + "{{.K}}{{end}}{{$w}}", "v1"},
      // A function given a variable's own value, and the value of the stage before.
      {"{{$n := 3}}{{add $n 4}} {{$n | add 1}} {{$s := \"x\"}}{{len $s}}", "7 4 1"},
      // and/or give back the deciding value itself.
      {"{{$e := \"\"}}[{{or $e .S}}][{{and .S $e}}][{{or .Missing}}][{{and .S .M.K}}]",
       "[top][][][v]"},
      {"{{index .L 1 \"N\"}}{{index .M \"L\" 0}}{{len (index .L 0)}}", "b11"},
  };
  for (const auto& c : cases) {
    // One row uses add, which is not among the built-in functions, so the whole table is rendered
    // with the page functions.
    EXPECT_EQ(Render(Mode::kText, c.text, data, PageFuncs([] { return base::Time(); })), c.want)
        << c.text;
  }
}

// Conditions of comparisons and logic over fields are decided without building the call's
// value; they must decide, and fail, exactly as the same call printed does.
TEST(TemplateTest, ConditionsDecideAsTheirCallsPrint) {
  // Each entry is the inside of an action and is placed in three templates: as an if condition,
  // printed, and as the subject of a with. The entries cover true and false results, operands that
  // are skipped because an earlier one decides, and calls that fail.
  const char* conditions[] = {
      "eq .Name \"web\"",
      "eq .Name \"a\" \"b\" \"web\"",
      "eq .Count 3.0",
      "eq .Missing nil",
      "ne .Count 3",
      "ne .User.Role \"member\"",
      "not .Empty",
      "not .Items",
      "and .Ok .Count .Name",
      "and .Ok .Zero",
      "or .Zero .Empty .Missing",
      "or .Zero .Name",
      "and .Zero .Name.X",  // the second operand, which would fail, is never read
      "or .Ok .Name.X",
      "and .Ok .Name.X",
      "eq $x \"a\"",
      "eq (len .Items) 3",
      "eq .Items .Items",
      "eq .Name 1",
      "eq .Name",
      "not .Items .Name",
      "ne .Count 1 2",
      "eq .Ok true .Items",
      "eq .Ok false .Items",
  };
  for (const char* c : conditions) {
    // After fmt has halved the braces this reads as a declaration of $x followed by an if around
    // the condition. $x is declared in all three templates, since some conditions read it.
    const std::string decided = Text(
        fmt::format("{{{{$x := \"a\"}}}}{{{{if {}}}}}yes{{{{else}}}}no{{{{end}}}}", c), Page());
    const std::string printed = Text(fmt::format("{{{{$x := \"a\"}}}}{{{{{}}}}}", c), Page());
    // For a failing call the two complete messages must match, with template name and line. There
    // is no truth value left to compare, so the loop moves on.
    if (printed.starts_with("ERROR")) {
      EXPECT_EQ(decided, printed) << c;
      continue;
    }
    // Printed text cannot be compared with yes or no, as a false result may print as 0, false or
    // nothing. with needs the call's value for its dot and tests the same truth, so it supplies
    // the expected answer: and .Ok .Zero gives the value 0 and therefore no.
    const std::string truth = Text(
        fmt::format("{{{{$x := \"a\"}}}}{{{{with {}}}}}yes{{{{else}}}}no{{{{end}}}}", c), Page());
    EXPECT_EQ(decided, truth) << c;
  }
  // The loop only shows that the forms agree; these four fix the answers. In the first, .Zero
  // decides the and, so .Name.X, an error if it were read, is not evaluated.
  EXPECT_EQ(Text("{{if and .Zero .Name.X}}y{{else}}n{{end}}", Page()), "n");
  EXPECT_EQ(Text("{{if or .Ok .Name.X}}y{{else}}n{{end}}", Page()), "y");
  EXPECT_EQ(Text("{{if eq .Name \"a\" \"web\"}}y{{else}}n{{end}}", Page()), "y");
  EXPECT_EQ(Text("{{if ne .Count 3}}y{{else}}n{{end}}", Page()), "n");
}

TEST(TemplateTest, EmptyListsAndMapsBehaveLikeAnyOther) {
  const Value data = Map{{"L", List{}}, {"M", Map{}}};
  struct Case {
    const char* text;
    const char* want;
  };
  // An absent key differs by container: a field or an index of the empty map gives nothing and no
  // error, while index 0 of the empty list is out of range, as checked after the table.
  const Case cases[] = {
      {"{{if .L}}y{{else}}n{{end}}{{if .M}}y{{else}}n{{end}}", "nn"},
      {"{{len .L}}{{len .M}}", "00"},
      {"{{range .L}}x{{else}}none{{end}}{{range .M}}x{{else}}none{{end}}", "nonenone"},
      {"{{.L}} {{.M}} {{.M.X}}", "[] map[] "},
      {"{{index .M \"k\"}}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.text, data), c.want) << c.text;
  // In a script the same two values become the JSON literals [] and {}, not the printed forms []
  // and map[].
  EXPECT_EQ(HTML("<script>f({{.L}}, {{.M}})</script>", data), "<script>f([], {})</script>");
  EXPECT_NE(Text("{{index .L 0}}", data).find("index out of range: 0"), std::string::npos);
}

// Executions remember where fields were found and how long the output was; neither may change
// what a later execution with other data writes, on one thread or several.
TEST(TemplateTest, RepeatedExecutionsDependOnlyOnTheirData) {
  // Makes one output thousands of characters longer than the others, so that a remembered length
  // is far off for the next run in either direction.
  const std::string long_name(5000, 'n');
  // Name stands first, third, nowhere, or behind keys that are nearly the same, so a remembered
  // position is wrong for many of the changes from one shape to the next. In the third shape Inner
  // is a text and not a map.
  const Value shapes[] = {
      Map{{"Name", "first"}, {"Inner", Map{{"Name", "i1"}}}},
      Map{{"A", 1}, {"B", 2}, {"Name", "third"}, {"Inner", Map{{"X", 0}, {"Name", "i3"}}}},
      Map{{"Inner", "not a map"}},
      Map{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}},
      Map{{"Name", long_name}},
      Map{{"Nam", "x"}, {"Namee", "y"}, {"Name", "right"}},
  };
  // The template prints Name, then Inner's Name when Inner is a map, then the keys in order. The
  // printf1 test is needed because asking a text for a field is an error: the third shape has no
  // Name, enters the with, is told other, and so prints ||Inner.
  auto set = ParseOne(Mode::kText,
                      "{{.Name}}|{{with .Inner}}{{if eq (printf1 .) \"map\"}}{{.Name}}{{end}}"
                      "{{end}}|{{range $k, $v := .}}{{$k}}{{end}}",
                      FuncMap{{"printf1", [](std::span<const Value> a) -> base::Result<Value> {
                                 return Value(a[0].kind() == Value::Kind::kMap ? "map" : "other");
                               }}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // fresh[k] belongs to shapes[k]. These results come from the one shared set, run in table order,
  // so the literal checks after the loop are what ties them to correct output.
  std::vector<std::string> fresh;
  for (const auto& data : shapes) {
    std::string out;
    ASSERT_TRUE((*set)->Execute("t", data, out).has_value());
    fresh.push_back(out);
  }
  EXPECT_EQ(fresh[0], "first|i1|NameInner");
  EXPECT_EQ(fresh[1], "third|i3|ABNameInner");
  EXPECT_EQ(fresh[2], "||Inner");
  EXPECT_EQ(fresh[3], "||ABCDE");
  EXPECT_EQ(fresh[4], long_name + "||Name");
  EXPECT_EQ(fresh[5], "right||NamNameeName");
  // Every order of the shapes, appending after what out already holds.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
      // Each round visits all six shapes once. Multiplying by 5 modulo 6 gives a permutation:
      // round 0 goes 0 5 4 3 2 1, round 1 goes 5 down to 0, and round 2 goes 2 1 0 5 4 3. The
      // literal 6 is the number of shapes, so a change to the table has to change it too.
      const std::size_t k = round == 1 ? std::size(shapes) - 1 - i : (i * 5 + round) % 6;
      std::string out = "prefix:";
      ASSERT_TRUE((*set)->Execute("t", shapes[k], out).has_value());
      // The prefix shows that a run appends to what is there and does not reset or overwrite it.
      EXPECT_EQ(out, "prefix:" + fresh[k]) << k;
    }
  }
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the main thread makes the assertion once they have
  // finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because these locals outlive the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The offset t puts the threads on different shapes at the same step, so they pull
        // anything the set remembers in different directions at once.
        const std::size_t k = static_cast<std::size_t>(i + t) % std::size(shapes);
        std::string out;
        if (!(*set)->Execute("t", shapes[k], out) || out != fresh[k]) ++wrong;
      }
    });
  }
  // Joining comes before the counter is read and before the set, shapes and fresh go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TemplateTest, TextModePrintsValuesAsTheyAre) {
  const Value v = Map{{"Base", "x.example"}, {"Script", "<script>\"'&"}};
  EXPECT_EQ(Text("curl https://{{.Base}}/install.sh | sh # {{.Script}}", v),
            "curl https://x.example/install.sh | sh # <script>\"'&");
  // Contexts that markup refuses are plain text here.
  EXPECT_EQ(Text("<style>{{.Base}}</style>", v), "<style>x.example</style>");
}

// Hostile values in every context markup allows.
TEST(EscapeTest, HostileValuesInEveryContext) {
  // Nul is built with an explicit length, since a plain literal would end at the zero byte. SVG is
  // a TrustedHTML and not a text, so the same characters can be followed through the places where
  // that type counts and where it does not. There is no key Missing, which a script has to show as
  // null.
  const Value hostile = Map{
      {"Tag", "\"><script>alert(1)</script>"},
      {"JS", "javascript:alert(1)"},
      {"Mixed", "JaVaScRiPt:alert(1)"},
      {"Data", "data:text/html,<b>"},
      {"Close", "</script><script>alert(1)</script>"},
      {"Sep", "a\u2028b\u2029c"},
      {"Quotes", "it's \"q\" & <b> + \\ \x01"},
      {"Nul", std::string("a\0b", 3)},
      {"Path", "a b/<c>?d=e&f#g\"h"},
      {"Relative", "/tunnels/web?x=1"},
      {"Mail", "mailto:a@b.c"},
      {"SVG", TrustedHTML{"<svg><rect/></svg>"}},
      {"Num", 12},
      {"List", List{"</script>", 1, true, nullptr}},
  };
  struct Case {
    const char* text;
    const char* want;
  };
  // A URL in an attribute is escaped twice, for the URL and then for the attribute: in Path a
  // space becomes %20, while the kept & becomes &amp;. After a literal ? the component form
  // applies and & turns into %26. Only the template's own text decides this: where the ? comes
  // from Relative, the later Tag is still treated as standing before the query, so its slash is
  // kept. The scheme is checked only for a value that begins the attribute, as /t/ already makes
  // the address relative.
  const Case cases[] = {
      {"<p>{{.Tag}}</p>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.Quotes}}</p>", "<p>it&#39;s &#34;q&#34; &amp; &lt;b&gt; &#43; \\ \x01</p>"},
      {"<p>{{.Nul}}</p>",
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<p title=\"{{.Tag}}\">", "<p title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<p title='{{.Quotes}}'>", "<p title='it&#39;s &#34;q&#34; &amp; &lt;b&gt; &#43; \\ \x01'>"},
      {"<input value=\"{{.Close}}\">",
       "<input value=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      // Whole URL values: only http, https, mailto and relative addresses pass.
      {"<a href=\"{{.JS}}\">", "<a href=\"#zolmer-unsafe\">"},
      {"<a href=\"{{.Mixed}}\">", "<a href=\"#zolmer-unsafe\">"},
      {"<img src=\"{{.Data}}\">", "<img src=\"#zolmer-unsafe\">"},
      {"<a href='{{.Mail}}'>", "<a href='mailto:a@b.c'>"},
      {"<a href=\"{{.Relative}}\">", "<a href=\"/tunnels/web?x=1\">"},
      {"<form action=\"{{.Path}}\">", "<form action=\"a%20b/%3cc%3e?d=e&amp;f#g%22h\">"},
      {"<a data-url=\"{{.JS}}\">", "<a data-url=\"#zolmer-unsafe\">"},
      // Partial URL values: before the query normalised, after it every reserved byte encoded.
      {"<a href=\"/t/{{.Path}}\">", "<a href=\"/t/a%20b/%3cc%3e?d=e&amp;f#g%22h\">"},
      {"<a href=\"/t/{{.JS}}\">", "<a href=\"/t/javascript:alert%281%29\">"},
      {"<a href=\"/dl?next={{.Path}}\">",
       "<a href=\"/dl?next=a%20b%2f%3cc%3e%3fd%3de%26f%23g%22h\">"},
      {"<a href=\"{{.Relative}}&amp;y={{.Tag}}\">",
       "<a href=\"/tunnels/web?x=1&amp;y=%22%3e%3cscript%3ealert%281%29%3c/script%3e\">"},
      // Scripts get JSON literals that cannot end the element or the line.
      {"<script>var t = {{.Close}};</script>",
       "<script>var t = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
       "</script>"},
      {"<script>var s = {{.Sep}};</script>", "<script>var s = \"a\\u2028b\\u2029c\";</script>"},
      {"<script>var q = {{.Quotes}};</script>",
       "<script>var q = \"it's \\\"q\\\" \\u0026 \\u003cb\\u003e + \\\\ \\u0001\";</script>"},
      {"<script>var n = {{.Num}}, l = {{.List}}, m = {{.Missing}};</script>",
       "<script>var n = 12, l = [\"\\u003c/script\\u003e\",1,true,null], m = null;</script>"},
      {"<script>var s = \"x\"; // note\nvar t = {{.Num}};</script>",
       "<script>var s = \"x\"; // note\nvar t = 12;</script>"},
      {"<SCRIPT type=\"module\">f({{.Num}})</SCRIPT><p>{{.Tag}}</p>",
       "<SCRIPT "
       "type=\"module\">f(12)</SCRIPT><p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      // Trusted HTML only counts in text.
      {"<div>{{.SVG}}</div>", "<div><svg><rect/></svg></div>"},
      {"<div title=\"{{.SVG}}\">", "<div title=\"&lt;svg&gt;&lt;rect/&gt;&lt;/svg&gt;\">"},
      {"<textarea>{{.SVG}}{{.Close}}</textarea>",
       "<textarea>&lt;svg&gt;&lt;rect/&gt;&lt;/svg&gt;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/"
       "script&gt;</textarea>"},
      // Text that only looks like markup does not change the context.
      {"<p>a < b {{.Tag}}</p>", "<p>a < b &#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<a class=\"x\" href=\"/a\" title=\"{{.Quotes}}\">",
       "<a class=\"x\" href=\"/a\" title=\"it&#39;s &#34;q&#34; &amp; &lt;b&gt; &#43; \\ \x01\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTML(c.text, hostile), c.want) << c.text;
}

// Plain byte-by-byte statements of the escaping of each context, to hold the engine to.
std::string RefHTML(std::string_view s) {
  // Seven bytes are replaced and the rest are copied. The zero byte becomes the three UTF-8 bytes
  // of U+FFFD, and not a reference.
  const std::pair<char, std::string_view> refs[] = {
      {'&', "&amp;"},  {'<', "&lt;"},  {'>', "&gt;"},         {'"', "&#34;"},
      {'\'', "&#39;"}, {'+', "&#43;"}, {'\0', "\xEF\xBF\xBD"}};
  std::string out;
  for (char c : s) {
    const auto* ref =
        std::find_if(std::begin(refs), std::end(refs), [c](const auto& r) { return r.first == c; });
    if (ref != std::end(refs)) {
      out += ref->second;
    } else {
      out += c;
    }
  }
  return out;
}

// keep_reserved selects between the two URL forms: true is the reference for NormalizeURL, false
// for EscapeURLComponent. The percent sign is in the reserved list, so %20 stays %20 in the first
// form and becomes %2520 in the second.
std::string RefPercent(std::string_view s, bool keep_reserved) {
  const std::string_view unreserved = "-._~", reserved = "!#$&*+,/:;=?@[]%";
  std::string out;
  // The unsigned type matters twice: isalnum must not be given a negative value, and the byte has
  // to format as two hex digits, so that 0xff gives %ff.
  for (unsigned char c : s) {
    if (std::isalnum(c) || unreserved.find(static_cast<char>(c)) != std::string_view::npos ||
        (keep_reserved && reserved.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

std::string RefWholeURL(std::string_view s) {
  const auto colon = s.find(':');
  // A colon marks a scheme only when no slash comes before it. x/y:z and /rel:ative are therefore
  // relative addresses, while a lone colon has an empty scheme and is refused.
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string scheme(s.substr(0, colon));
    // Schemes are compared in lower case, so HTTPS passes and JaVaScRiPt is refused.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#zolmer-unsafe";
  }
  // Percent-encoding goes first, so a quote becomes %22 and is no longer there to be turned into a
  // reference. The escaping that follows then only finds characters the URL form kept, such as &
  // and +.
  return RefHTML(RefPercent(s, true));
}

// For ASCII and for bytes that cannot start a UTF-8 sequence on their own.
std::string RefJSON(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", c);
    } else if (c >= 0x80) {
      // One replacement for each byte from 0x80 up. That is right only where no valid multi-byte
      // sequence occurs, so texts with such sequences need a written answer.
      out += "\\ufffd";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST(EscapeTest, EveryByteInEveryContextMatchesTheReference) {
  // One template holds five places at once: text, a quoted attribute, a whole URL, a URL path and
  // a URL query, with the script last. A single run per input thus covers them all.
  auto set = ParseOne(Mode::kHTML,
                      "<p>{{.}}</p><p title=\"{{.}}\"></p><a href=\"{{.}}\"></a>"
                      "<a href=\"/p/{{.}}\"></a><a href=\"/p?q={{.}}\"></a>"
                      "<script>f({{.}})</script>");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto check = [&](const std::string& s, bool json_known) {
    std::string out;
    // An ASSERT inside the lambda returns from the lambda only, so the loops go on with the next
    // input.
    ASSERT_TRUE((*set)->Execute("t", Value(s), out).has_value());
    // The query part has no RefHTML around it because the component form leaves only letters,
    // digits, the four marks -._~ and percent escapes, none of which HTML escaping changes.
    std::string want = "<p>" + RefHTML(s) + "</p><p title=\"" + RefHTML(s) + "\"></p><a href=\"" +
                       RefWholeURL(s) + "\"></a><a href=\"/p/" + RefHTML(RefPercent(s, true)) +
                       "\"></a><a href=\"/p?q=" + RefPercent(s, false) + "\"></a><script>f(";
    // want stops right before the script's value. When that value is not known here, out is cut to
    // the same length, so everything in front of it is still compared.
    if (!json_known) {
      // The script part is checked by the cases with known answers below.
      out.resize(std::min(out.size(), want.size()));
      EXPECT_EQ(out, want) << base::Quote(s);
      return;
    }
    EXPECT_EQ(out, want + RefJSON(s) + ")</script>") << base::Quote(s);
  };
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    check(one, true);
    // Puts the byte between letters and doubled at the end. A byte from 0x80 up followed by itself
    // is never valid UTF-8, since a lead byte needs a different byte after it, so RefJSON's one
    // replacement per byte holds here as well.
    check("a" + one + "b" + one + one, true);
  }
  // These turn on how a scheme is found: letter case, a slash before the colon, an empty scheme, a
  // scheme with nothing after it, and https without a colon, which is just a relative address. The
  // 300 ampersands grow fivefold when escaped, to 1500 characters.
  const std::vector<std::string> texts = {"",
                                          "JaVaScRiPt:alert(1)",
                                          "HTTPS://x.example/a b",
                                          "mailto:a@b",
                                          "vbscript:x",
                                          "/rel:ative",
                                          "x/y:z",
                                          ":",
                                          "data:,<b>",
                                          "http:",
                                          "https",
                                          "a&b+c=d;e#f?g%h",
                                          std::string(300, '&')};
  for (const std::string& s : texts) check(s, true);
  // Multi-byte text: valid sequences pass into scripts as they are, except the line and
  // paragraph separators; broken ones become U+FFFD, one per byte.
  const std::pair<std::string, std::string> utf8[] = {
      {"é€😀", "\"é€😀\""},
      {"a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"\xe2\x80", "\"\\ufffd\\ufffd\""},
      {"\xc3\x28", "\"\\ufffd(\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf0\x9f\x98", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& [s, json] : utf8) {
    check(s, false);
    std::string out;
    ASSERT_TRUE((*set)->Execute("t", Value(s), out).has_value());
    // The script is the last part of the template, so comparing the end of the output checks
    // exactly the piece that check() left out.
    EXPECT_TRUE(out.ends_with("<script>f(" + json + ")</script>")) << base::Quote(s) << " " << out;
  }
  // Values that are not texts: printed, then escaped like texts.
  const std::pair<Value, std::string> others[] = {
      {Value(1e21), "1e&#43;21"},
      {Value(-12), "-12"},
      {Value(true), "true"},
      {Value(base::Time::Date(2026, 3, 7, 9, 5, 3)), "2026-03-07T09:05:03Z"},
      {Value(TrustedHTML{"<b>+</b>"}), "&lt;b&gt;&#43;&lt;/b&gt;"},
  };
  auto attr = ParseOne(Mode::kHTML, "<p title=\"{{.}}\"></p>");
  // The values are turned into text first and escaped afterwards: 1e21 prints with a plus sign,
  // which then becomes a reference. TrustedHTML is escaped like any text here, because the place
  // is an attribute.
  for (const auto& [v, want] : others) {
    std::string out;
    ASSERT_TRUE((*attr)->Execute("t", v, out).has_value());
    EXPECT_EQ(out, "<p title=\"" + want + "\"></p>") << want;
  }
  // The exported escapers agree with the engine.
  for (int b = 0; b < 256; ++b) {
    // Every input has a markup character after the tested byte, so copying must go on correctly
    // behind it. With a colon as the byte the text starts with the scheme x and is refused.
    const std::string s = "x" + std::string(1, static_cast<char>(b)) + "+&";
    EXPECT_EQ(EscapeHTML(s), RefHTML(s));
    // Filter, normalise, escape, in the order of RefWholeURL. The marker that replaces a refused
    // address passes through the last two steps unchanged, so both sides agree on it.
    EXPECT_EQ(EscapeHTML(NormalizeURL(FilterURL(s))), RefWholeURL(s));
    EXPECT_EQ(NormalizeURL(s), RefPercent(s, true));
    EXPECT_EQ(EscapeURLComponent(s), RefPercent(s, false));
  }
  EXPECT_EQ(FilterURL("JavaScript:x"), "#zolmer-unsafe");
}

// Values are scanned for markup several bytes at a time: a markup byte is found at every
// position of texts of every length up to a few blocks, alone and with another, among bytes
// close to the markup ones and bytes of broken UTF-8.
TEST(EscapeTest, MarkupIsFoundAtEveryPositionOfEveryLength) {
  auto set = ParseOne(Mode::kHTML, "<p>{{.}}</p><p title=\"{{.}}\"></p>");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // The length is given because the seventh character is the zero byte, which would otherwise end
  // the text.
  const std::string markup("&<>\"'+\0", 7);
  // The literal is split after \x80 because a hex escape takes all the hex digits that follow, and
  // A and a are hex digits.
  const std::string filler(
      "!#%(,;=?\x01\xff\x80"
      "Aa");
  // For length n this makes 1 + 14n values: the plain filler, and two for each pairing of a
  // position with one of the seven markup bytes. At length 40 that is 561.
  for (std::size_t len = 1; len <= 40; ++len) {
    std::string plain(len, ' ');
    for (std::size_t i = 0; i < len; ++i) plain[i] = filler[i % filler.size()];
    std::vector<std::string> values = {plain};
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (char c : markup) {
        std::string one = plain;
        one[pos] = c;
        std::string two = one;
        // Adds a second markup byte at the mirrored position: in a text of length 5 with c at
        // position 1, it goes to 3. In the exact middle of an odd length both fall on one byte,
        // and the value then holds a single one.
        two[len - 1 - pos] = '<';
        values.push_back(one);
        values.push_back(two);
      }
    }
    for (const std::string& v : values) {
      std::string out;
      ASSERT_TRUE((*set)->Execute("t", Value(v), out).has_value());
      // An ASSERT, so the first mismatch ends the test and does not bury itself under the failures
      // of thousands of related values.
      ASSERT_EQ(out, "<p>" + RefHTML(v) + "</p><p title=\"" + RefHTML(v) + "\"></p>")
          << base::Quote(v);
      ASSERT_EQ(EscapeHTML(v), RefHTML(v)) << base::Quote(v);
    }
  }
}

TEST(EscapeTest, UnsafeContextsAreParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The refusals depend on the template's text alone, as no data is given. A branch or loop body
  // that would leave the HTML in another state than it found is refused too, because the context
  // after it would depend on the data. The last two rows have no action at all and fail because
  // the template ends outside plain HTML text.
  const Case cases[] = {
      {"<style>p { color: {{.}} }</style>", "action inside <style> is not allowed"},
      {"<p style=\"color: {{.}}\">", "style, srcset or event-handler attribute"},
      {"<p STYLE='{{.}}'>", "style, srcset or event-handler attribute"},
      {"<button onclick=\"go({{.}})\">", "style, srcset or event-handler attribute"},
      {"<img srcset=\"{{.}} 2x\">", "style, srcset or event-handler attribute"},
      {"<!-- {{.}} -->", "action inside an HTML comment is not allowed"},
      {"<a href={{.}}>", "action in an unquoted attribute value is not allowed"},
      {"<a title=x{{.}}>", "action in an unquoted attribute value is not allowed"},
      {"<a {{.}}>", "action inside a tag but outside a quoted attribute value"},
      {"<a href=\"x\" {{.}}>", "action inside a tag but outside a quoted attribute value"},
      {"<script>var s = \"{{.}}\";</script>", "action inside a JavaScript string is not allowed"},
      {"<script>var s = '{{.}}';</script>", "action inside a JavaScript string is not allowed"},
      {"<script>var s = `${ {{.}} }`;</script>",
       "action inside a JavaScript string is not allowed"},
      {"<script>// {{.}}\n</script>", "action inside a JavaScript comment is not allowed"},
      {"<script>/* {{.}} */</script>", "action inside a JavaScript comment is not allowed"},
      {"{{if .}}<a href=\"{{end}}\">", "branches end in different contexts"},
      {"{{range .}}<p title=\"{{end}}\">", "{{range}} body changes the context"},
      {"{{define \"x\"}}y{{end}}<p title=\"{{template \"x\" .}}\">",
       "{{template}} is only allowed in HTML text"},
      {"<p title=\"open", "ends inside a tag, attribute, script, style or comment"},
      {"<script>var a = 1;", "ends inside a tag, attribute, script, style or comment"},
  };
  for (const auto& c : cases) {
    auto set = ParseOne(Mode::kHTML, c.text);
    ASSERT_FALSE(set.has_value()) << c.text;
    // Only the reason is looked for here; the check that follows covers the start of the message.
    EXPECT_NE(set.error().message().find(c.want), std::string::npos)
        << c.text << " -> " << set.error().message();
    EXPECT_TRUE(set.error().message().starts_with("template: t")) << set.error().message();
  }
  // The same places take actions that print nothing, and markup around them is fine.
  EXPECT_EQ(HTML("<p style=\"color: red\" {{if .}}hidden{{end}} onclick=\"x()\">{{$a := 1}}",
                 Value(true)),
            "<p style=\"color: red\" hidden onclick=\"x()\">");
}

TEST(EscapeTest, IncludedBlocksAreEscapedAsText) {
  // page calls row, which is defined only in the second source, so names are resolved across the
  // sources and not within each one. The first source is itself named page, but its top level
  // holds nothing except the define of page, and the define's body is what runs.
  const Source srcs[] = {
      {"page", "{{define \"page\"}}<main>{{template \"row\" .}}</main>{{end}}"},
      {"parts", "{{define \"row\"}}<b title=\"{{.}}\">{{.}}</b>{{end}}"},
  };
  auto set = Set::Parse(Mode::kHTML, {}, srcs);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute("page", Value("<i>\"x\""), out).has_value());
  // The same value is printed once in an attribute and once in text inside the called template,
  // and each place escapes the quotes and angle brackets.
  EXPECT_EQ(out, "<main><b title=\"&lt;i&gt;&#34;x&#34;\">&lt;i&gt;&#34;x&#34;</b></main>");
}

TEST(EscapeTest, PageWithHostileEmailShowsText) {
  const Source src{"t",
                   "<!doctype html><html><head><title>{{.Email}}</title></head><body>"
                   "<a href=\"mailto:{{.Email}}\" data-email=\"{{.Email}}\">{{.Email}}</a>"
                   "<script>const who = {{.Email}};</script></body></html>"};
  auto set = Set::Parse(Mode::kHTML, PageFuncs([] { return base::Time(); }), std::span(&src, 1));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  std::string out;
  // The value starts with a quote and a closing bracket, which would end the attribute and its tag
  // if they were written as they are. The template prints it in the title, a mailto address, an
  // attribute, the text and a script.
  const std::string email = "\"><img src=x onerror=alert(1)>@evil.example";
  ASSERT_TRUE((*set)->Execute("t", Map{{"Email", email}}, out).has_value());
  EXPECT_EQ(out.find("<img"), std::string::npos) << out;
  // The template itself never puts these three characters side by side: the only quote followed by
  // a closing bracket there is followed by the email. A match could therefore come only from the
  // value.
  EXPECT_EQ(out.find("\"><"), std::string::npos) << out;
  // The address must still be readable. The word onerror remains in the page, but as plain
  // characters between references and not as an attribute.
  EXPECT_NE(out.find("&#34;&gt;&lt;img src=x onerror=alert(1)&gt;@evil.example</a>"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace zolmer::tmpl
