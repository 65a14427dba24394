#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "tmpl/value.h"

namespace zolmer::tmpl {

// A function templates may call by name. It receives the evaluated arguments and fails with an
// error that stops the execution.
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;
// A function whose value is always a text, which it appends to out.
using TextFunc = std::function<base::Result<void>(std::span<const Value> args, std::string& out)>;

// A function of a set. One whose value is a text may be made from a TextFunc: where a template
// only prints its value, the text is then written straight into the page, without a Value made
// and dropped for each call.
struct Function {
  Function() = default;
  // Any callable a Func holds, as the registered lambdas are.
  template <typename F>
  requires std::is_constructible_v<Func, F> Function(F f) : value(std::move(f)) {}
  // value gives what text writes, as a text.
  static Function OfText(TextFunc text);

  Func value;
  TextFunc text;  // null when the value is not always a text
};
using FuncMap = std::map<std::string, Function, std::less<>>;

enum class Mode {
  // Markup: every printed value is escaped for the place it is inserted at, chosen when the
  // templates are parsed; places where no escaping is safe are parse errors.
  kHTML,
  // Plain documents (scripts, Markdown): values are printed as they are.
  kText,
};

// One named template text. Its top level becomes the template of that name; every
// {{define "x"}} in it becomes template "x".
struct Source {
  std::string name;
  std::string_view text;
};

// Set is a parsed set of templates sharing one namespace. The language: {{.A.B}} fields,
// {{$x := pipeline}} variables, pipelines with "|", parenthesised pipelines, string, number,
// true/false/nil literals, {{if}}/{{else if}}/{{else}}, {{range}} (with $i, $e := and {{else}},
// {{break}}, {{continue}}), {{with}}/{{else with}}, {{define}}, {{block}},
// {{template "name" pipeline}}, comments {{/* */}}, trim markers {{- and -}}; the built-in
// functions and, or, not, len, index, eq, ne, lt, le, gt, ge, print, plus the registered ones.
//
// In HTML mode a {{template}} call must stand in HTML text, and every template must begin and end
// there, so each is escaped once for that context.
class Set {
 public:
  // Parses and checks every source. Errors read `template: NAME:LINE: reason`.
  static base::Result<std::unique_ptr<Set>> Parse(Mode mode, FuncMap funcs,
                                                  std::span<const Source> sources);
  ~Set();

  // Runs the named template on data, appending to out. On an error out keeps what was written
  // before it. Errors read `template: NAME:LINE: executing "NAME": reason`.
  base::Result<void> Execute(std::string_view name, const Value& data, std::string& out) const;
  bool Has(std::string_view name) const;

  struct Impl;

 private:
  explicit Set(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The escapers, as the HTML mode applies them.
// Text and quoted attribute values: & < > " ' + as character references, NUL as U+FFFD.
std::string EscapeHTML(std::string_view s);
// EscapeHTML appended to out.
void AppendEscapedHTML(std::string& out, std::string_view s);
// A whole URL attribute value: kept when its scheme is http, https or mailto (any case) or it has
// none, else "#zolmer-unsafe"; then normalised.
std::string FilterURL(std::string_view s);
// Percent-encodes bytes that may not appear in a URL, keeping reserved characters and "%".
std::string NormalizeURL(std::string_view s);
// Percent-encodes everything but letters, digits and "-._~" (a query or fragment part).
std::string EscapeURLComponent(std::string_view s);

}  // namespace zolmer::tmpl
