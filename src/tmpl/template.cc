#include "tmpl/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/html.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace zolmer::tmpl {
namespace {

// How an output action's value is escaped, fixed at parse time by where the action stands.
enum class Esc { kNone, kHTMLText, kHTMLAttr, kURLFilter, kURLNormalize, kURLQuery, kJSON };

constexpr int kMaxDepth = 100;
// The most output reserved ahead of an execution.
constexpr std::size_t kMaxSizeHint = 1 << 20;

struct Pipeline;

// The built-in functions, resolved when parsed.
enum class Builtin { kNone, kAnd, kOr, kNot, kLen, kIndex, kEq, kNe, kLt, kLe, kGt, kGe, kPrint };

Builtin BuiltinNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Builtin> kNames[] = {
      {"and", Builtin::kAnd}, {"or", Builtin::kOr},       {"not", Builtin::kNot},
      {"len", Builtin::kLen}, {"index", Builtin::kIndex}, {"eq", Builtin::kEq},
      {"ne", Builtin::kNe},   {"lt", Builtin::kLt},       {"le", Builtin::kLe},
      {"gt", Builtin::kGt},   {"ge", Builtin::kGe},       {"print", Builtin::kPrint}};
  for (const auto& [n, b] : kNames) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

// One step of a field chain. The position the field was last found at in its map is kept, so
// that the next execution, given a map built the same way, finds it at once; executions on
// several threads only ever store a valid guess.
struct FieldStep {
  explicit FieldStep(std::string_view n) : name(n) {}
  FieldStep(FieldStep&& o) noexcept : name(std::move(o.name)), hint(o.hint.load()) {}
  std::string name;
  mutable std::atomic<std::uint32_t> hint{0};
};

struct Arg {
  enum Kind { kDot, kField, kVar, kFunc, kLiteral, kPipe };
  Kind kind = kDot;
  std::string name;                // variable (with "$") or function name
  const Function* func = nullptr;  // a function of the set, resolved when parsed
  Builtin builtin = Builtin::kNone;
  std::vector<FieldStep> fields;  // the chain after the operand
  Value literal;
  std::unique_ptr<Pipeline> pipe;
};

// The field of a map, using and updating the step's position hint.
[[gnu::always_inline]] inline const Value* FindField(const Map& m, const FieldStep& f) {
  std::size_t hint = f.hint.load(std::memory_order_relaxed);
  const Value* v = m.Find(f.name, hint);
  if (v != nullptr && hint != f.hint.load(std::memory_order_relaxed)) {
    f.hint.store(static_cast<std::uint32_t>(hint), std::memory_order_relaxed);
  }
  return v;
}

struct Command {
  std::vector<Arg> args;
};

struct Pipeline {
  int line = 0;
  std::vector<std::string> decl;  // variables declared or assigned, with "$"
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
  // The one operand when the commands are a single field, variable, dot or literal, which a
  // render reads in place.
  const Arg* ref = nullptr;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Tree;

struct Node {
  enum Kind { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = kText;
  int line = 0;
  std::string text;              // kText: the text; kTemplate: the called name
  const Tree* callee = nullptr;  // kTemplate: the called tree, resolved once all are parsed
  std::unique_ptr<Pipeline> pipe;
  NodeList list, else_list;
  Esc esc = Esc::kNone;
};

// One step of a template compiled for execution. A tree's steps lie side by side in one array,
// so that a render walks memory in order instead of chasing a pointer per node; a block (if,
// with, range) is followed by the steps of its body, then by those of its else part. The shape
// of each action is worked out once here, so that the common ones (a field printed, a function
// of fields printed, a condition on a field) skip the general evaluation. The text that follows
// a step is part of it, which halves the steps of a page.
struct Op {
  enum Code : std::uint8_t {
    kText,        // only the text
    kPrintField,  // print field of the dot
    kPrintRef,    // print arg, an operand read in place
    kPrintCall,   // print the result of the registered function arg over operands read in place
    kPrint,       // print the value of the node's pipeline
    kDeclare,     // run a pipeline that declares or assigns variables, printing nothing
    kIfField,     // if over field of the dot
    kIfRef,       // if over arg, an operand read in place
    kIfTest,      // if over the builtin arg (not, and, or, eq, ne) of the operands after it
    kIf,
    kWith,
    kRange,
    kTemplate,
    kBreak,
    kContinue,
  };
  Code code = kText;
  Esc esc = Esc::kNone;
  std::uint8_t operands = 0;  // kIfTest, kPrintCall: how many follow arg
  int line = 0;
  std::uint32_t body = 0;  // blocks: the number of steps of the body
  std::uint32_t alt = 0;   // blocks: the number of steps of the else part
  std::string_view text;   // appended once the step is done
  const Node* node = nullptr;
  const Arg* arg = nullptr;
  const FieldStep* field = nullptr;  // kPrintField, kIfField
};

// The one field of the dot an operand reads, as in {{.Name}}, the commonest of all; or null.
const FieldStep* DotField(const Arg& a) {
  return a.kind == Arg::kField && a.fields.size() == 1 ? &a.fields[0] : nullptr;
}

struct Tree {
  std::string name;
  NodeList root;
  // root compiled; made once the whole set is parsed, escaped and folded.
  std::vector<Op> ops;
  // What the last execution produced (at most kMaxSizeHint), reserved up front by the next.
  mutable std::atomic<std::size_t> size_hint{0};
  Tree() = default;
  Tree(Tree&& o) noexcept
      : name(std::move(o.name)), root(std::move(o.root)), ops(std::move(o.ops)) {}
  Tree& operator=(Tree&& o) noexcept {
    name = std::move(o.name);
    root = std::move(o.root);
    ops = std::move(o.ops);
    return *this;
  }
};

// ---------------------------------------------------------------------------------------------
// Lexing of one action.

struct Token {
  enum Kind {
    kEOF,
    kDot,
    kField,
    kVar,
    kIdent,
    kString,
    kNumber,
    kLParen,
    kRParen,
    kPipe,
    kDeclare,
    kAssign,
    kComma,
  };
  Kind kind = kEOF;
  std::string text;
  bool space_before = false;
};

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

base::Result<std::string> UnquoteString(std::string_view s) {
  // s includes the quotes.
  const std::string_view in = s.substr(1, s.size() - 2);
  if (s.front() == '`') return std::string(in);
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) return base::Fail("bad escape in string");
    switch (in[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
      case '"':
      case '\'':
        out += in[i];
        break;
      case 'x': {
        auto v = base::ParseInt(in.substr(i + 1, 2), 16, 64);
        if (i + 2 >= in.size() || !v) return base::Fail("bad escape in string");
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      default:
        return base::Fail("bad escape in string");
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Escaping contexts of HTML mode.

enum class St {
  kText,
  kRCData,
  kTag,
  kAfterName,
  kBeforeValue,
  kAttr,
  kUnquoted,
  kScript,
  kScriptDq,
  kScriptSq,
  kScriptTmpl,
  kScriptLineComment,
  kScriptBlockComment,
  kStyle,
  kComment,
};
enum class Elem { kOther, kScript, kStyle, kTextarea, kTitle, kClosing };
enum class AttrT { kNormal, kURL, kRefused };
enum class UrlPart { kNone, kPre, kQuery };

struct Ctx {
  St st = St::kText;
  Elem elem = Elem::kOther;
  char quote = 0;
  AttrT attr = AttrT::kNormal;
  UrlPart url = UrlPart::kNone;
  friend bool operator==(const Ctx&, const Ctx&) = default;
};

AttrT ClassifyAttr(std::string name) {
  name = base::ToLowerASCII(name);
  if (name.starts_with("data-")) name = name.substr(5);
  if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrT::kURL;
    name = name.substr(colon + 1);
  }
  if (name.starts_with("on") || name == "style" || name == "srcset") return AttrT::kRefused;
  static constexpr std::string_view kURLAttrs[] = {
      "action",   "background", "cite",   "codebase", "data", "formaction", "href", "icon",
      "longdesc", "manifest",   "poster", "profile",  "src",  "usemap",     "xmlns"};
  if (std::find(std::begin(kURLAttrs), std::end(kURLAttrs), name) != std::end(kURLAttrs)) {
    return AttrT::kURL;
  }
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrT::kURL;
  }
  return AttrT::kNormal;
}

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool StartsWithFold(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.size() - i >= prefix.size() && base::EqualFoldASCII(s.substr(i, prefix.size()), prefix);
}

std::string_view ElemName(Elem e) {
  switch (e) {
    case Elem::kScript:
      return "script";
    case Elem::kStyle:
      return "style";
    case Elem::kTextarea:
      return "textarea";
    case Elem::kTitle:
      return "title";
    default:
      return "";
  }
}

// Moves the context over literal template text.
Ctx Advance(Ctx c, std::string_view s) {
  std::size_t i = 0;
  // Reads a tag or attribute name starting at i.
  auto read_name = [&]() {
    const std::size_t start = i;
    while (i < s.size() && !Space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/' &&
           !(s[i] == '<' && i > start)) {
      ++i;
    }
    return s.substr(start, i - start);
  };
  auto end_tag = [&](Elem closing) {
    // At "</name": skip it and read the rest of the tag.
    i += 2 + ElemName(closing).size();
    c = Ctx{St::kTag, Elem::kClosing};
  };
  while (i < s.size()) {
    const char ch = s[i];
    switch (c.st) {
      case St::kText:
        if (ch != '<') {
          ++i;
          break;
        }
        if (s.substr(i).starts_with("<!--")) {
          c.st = St::kComment;
          i += 4;
        } else if (i + 1 < s.size() && Letter(s[i + 1])) {
          ++i;
          const std::string name = base::ToLowerASCII(read_name());
          c = Ctx{St::kTag, Elem::kOther};
          if (name == "script") c.elem = Elem::kScript;
          if (name == "style") c.elem = Elem::kStyle;
          if (name == "textarea") c.elem = Elem::kTextarea;
          if (name == "title") c.elem = Elem::kTitle;
        } else if (i + 2 < s.size() && (s[i + 1] == '/' || s[i + 1] == '!' || s[i + 1] == '?')) {
          i += 2;
          (void)read_name();
          c = Ctx{St::kTag, Elem::kClosing};
        } else {
          ++i;
        }
        break;
      case St::kTag:
        if (Space(ch) || ch == '/') {
          ++i;
        } else if (ch == '>') {
          ++i;
          switch (c.elem) {
            case Elem::kScript:
              c = Ctx{St::kScript, Elem::kScript};
              break;
            case Elem::kStyle:
              c = Ctx{St::kStyle, Elem::kStyle};
              break;
            case Elem::kTextarea:
            case Elem::kTitle:
              c = Ctx{St::kRCData, c.elem};
              break;
            default:
              c = Ctx{};
          }
        } else {
          c.attr = ClassifyAttr(std::string(read_name()));
          c.url = UrlPart::kNone;
          c.st = St::kAfterName;
        }
        break;
      case St::kAfterName:
        if (Space(ch)) {
          ++i;
        } else if (ch == '=') {
          ++i;
          c.st = St::kBeforeValue;
        } else {
          c.st = St::kTag;
        }
        break;
      case St::kBeforeValue:
        if (Space(ch)) {
          ++i;
        } else if (ch == '"' || ch == '\'') {
          ++i;
          c.st = St::kAttr;
          c.quote = ch;
        } else if (ch == '>') {
          c.st = St::kTag;
        } else {
          c.st = St::kUnquoted;
        }
        break;
      case St::kUnquoted:
        if (Space(ch) || ch == '>') {
          c.st = St::kTag;
        } else {
          ++i;
        }
        break;
      case St::kAttr:
        if (ch == c.quote) {
          ++i;
          c.st = St::kTag;
          c.quote = 0;
          c.attr = AttrT::kNormal;
          c.url = UrlPart::kNone;
        } else {
          if (c.attr == AttrT::kURL) {
            if (ch == '?' || ch == '#') {
              c.url = UrlPart::kQuery;
            } else if (c.url == UrlPart::kNone) {
              c.url = UrlPart::kPre;
            }
          }
          ++i;
        }
        break;
      case St::kScript:
      case St::kScriptDq:
      case St::kScriptSq:
      case St::kScriptTmpl:
      case St::kScriptLineComment:
      case St::kScriptBlockComment:
        // The element ends at "</script" whatever the script's own state.
        if (ch == '<' && StartsWithFold(s, i, "</script")) {
          end_tag(Elem::kScript);
          break;
        }
        if (c.st == St::kScript) {
          if (ch == '"') c.st = St::kScriptDq;
          if (ch == '\'') c.st = St::kScriptSq;
          if (ch == '`') c.st = St::kScriptTmpl;
          if (ch == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            c.st = St::kScriptLineComment;
            ++i;
          } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            c.st = St::kScriptBlockComment;
            ++i;
          }
        } else if (c.st == St::kScriptLineComment) {
          if (ch == '\n') c.st = St::kScript;
        } else if (c.st == St::kScriptBlockComment) {
          if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            c.st = St::kScript;
            ++i;
          }
        } else if (ch == '\\') {
          ++i;  // the escaped character
        } else if ((c.st == St::kScriptDq && ch == '"') || (c.st == St::kScriptSq && ch == '\'') ||
                   (c.st == St::kScriptTmpl && ch == '`')) {
          c.st = St::kScript;
        }
        ++i;
        break;
      case St::kStyle:
        if (ch == '<' && StartsWithFold(s, i, "</style")) {
          end_tag(Elem::kStyle);
        } else {
          ++i;
        }
        break;
      case St::kRCData:
        if (ch == '<' && i + 1 < s.size() && s[i + 1] == '/' &&
            StartsWithFold(s, i + 2, ElemName(c.elem))) {
          end_tag(c.elem);
        } else {
          ++i;
        }
        break;
      case St::kComment:
        if (s.substr(i).starts_with("-->")) {
          c = Ctx{};
          i += 3;
        } else {
          ++i;
        }
        break;
    }
  }
  return c;
}

// Ends of a text that differ only in whether an attribute name was just read: both go on the
// same way, so branches that end in them agree.
Ctx Nudge(Ctx c) {
  if (c.st == St::kAfterName) {
    c.st = St::kTag;
    c.attr = AttrT::kNormal;
  }
  return c;
}

// The escaper for an output action in context c, or the reason none is safe.
base::Result<Esc> EscaperFor(Ctx& c) {
  switch (c.st) {
    case St::kText:
      return Esc::kHTMLText;
    case St::kRCData:
      return Esc::kHTMLAttr;
    case St::kAttr:
      if (c.attr == AttrT::kRefused) {
        return base::Fail("action in a style, srcset or event-handler attribute is not allowed");
      }
      if (c.attr == AttrT::kNormal) return Esc::kHTMLAttr;
      switch (c.url) {
        case UrlPart::kNone:
          c.url = UrlPart::kPre;
          return Esc::kURLFilter;
        case UrlPart::kPre:
          return Esc::kURLNormalize;
        case UrlPart::kQuery:
          return Esc::kURLQuery;
      }
      break;
    case St::kScript:
      return Esc::kJSON;
    case St::kScriptDq:
    case St::kScriptSq:
    case St::kScriptTmpl:
      return base::Fail("action inside a JavaScript string is not allowed");
    case St::kScriptLineComment:
    case St::kScriptBlockComment:
      return base::Fail("action inside a JavaScript comment is not allowed");
    case St::kStyle:
      return base::Fail("action inside <style> is not allowed");
    case St::kComment:
      return base::Fail("action inside an HTML comment is not allowed");
    case St::kBeforeValue:
    case St::kUnquoted:
      return base::Fail("action in an unquoted attribute value is not allowed");
    case St::kTag:
    case St::kAfterName:
      return base::Fail("action inside a tag but outside a quoted attribute value");
  }
  return base::Fail("action in an unknown context");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Set::Impl {
  Mode mode = Mode::kHTML;
  FuncMap funcs;
  std::map<std::string, Tree, std::less<>> trees;
};

namespace {

class Parser {
 public:
  Parser(Set::Impl& set, std::string name, std::string_view text)
      : set_(set), name_(std::move(name)), text_(text) {}

  base::Result<void> Run() {
    Tree top;
    top.name = name_;
    vars_.push_back({"$"});
    auto end = ParseList(top.root);
    if (!end) return base::Fail(end.error());
    if (end->kind != Term::kEOF) return Error("unexpected {{" + end->word + "}}");
    // A text of nothing but definitions does not claim its own name.
    if (Blank(top) && set_.trees.count(top.name) != 0) return {};
    return Add(std::move(top));
  }

 private:
  struct Term {
    enum Kind { kEOF, kEnd, kElse, kElseIf, kElseWith } kind = kEOF;
    std::string word;
  };

  std::unexpected<base::Error> Error(std::string msg) const {
    return base::Fail(fmt::format("template: {}:{}: {}", name_, line_, msg));
  }

  static bool Blank(const Tree& t) {
    for (const auto& n : t.root) {
      if (n->kind != Node::kText) return false;
      if (!std::all_of(n->text.begin(), n->text.end(), Space)) return false;
    }
    return true;
  }

  base::Result<void> Add(Tree t) {
    if (auto it = set_.trees.find(t.name); it != set_.trees.end() && Blank(it->second)) {
      it->second = std::move(t);
      return {};
    }
    if (set_.trees.count(t.name) != 0) {
      return Error("multiple definition of template " + base::Quote(t.name));
    }
    std::string name = t.name;
    set_.trees.emplace(std::move(name), std::move(t));
    return {};
  }

  int LineAt(std::size_t pos) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + pos, '\n'));
  }

  // Adds text (after trimming) as a node of list.
  void AddText(NodeList& list, std::string_view t) {
    if (t.empty()) return;
    auto n = std::make_unique<Node>();
    n->kind = Node::kText;
    n->line = line_;
    n->text = std::string(t);
    list.push_back(std::move(n));
  }

  // Reads text and actions into list until {{end}}, {{else}} or the end of the text.
  base::Result<Term> ParseList(NodeList& list) {
    while (true) {
      const std::size_t open = text_.find("{{", pos_);
      std::string_view text =
          text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      if (trim_next_) {
        while (!text.empty() && Space(text.front())) text.remove_prefix(1);
        trim_next_ = false;
      }
      if (open == std::string_view::npos) {
        AddText(list, text);
        pos_ = text_.size();
        return Term{};
      }
      line_ = LineAt(open);
      pos_ = open + 2;
      if (text_.size() > pos_ + 1 && text_[pos_] == '-' && Space(text_[pos_ + 1])) {
        while (!text.empty() && Space(text.back())) text.remove_suffix(1);
        pos_ += 2;
      }
      AddText(list, text);
      // A comment is the whole action.
      std::size_t p = pos_;
      while (p < text_.size() && Space(text_[p])) ++p;
      if (text_.substr(p).starts_with("/*")) {
        const std::size_t close = text_.find("*/", p + 2);
        if (close == std::string_view::npos) return Error("unclosed comment");
        pos_ = close + 2;
        auto tok = Next();
        if (!tok) return base::Fail(tok.error());
        if (tok->kind != Token::kEOF) return Error("comment ends before closing delimiter");
        continue;
      }
      auto t = Next();
      if (!t) return base::Fail(t.error());
      if (t->kind == Token::kIdent) {
        const std::string& w = t->text;
        if (w == "end") {
          if (auto e = ExpectClose(); !e) return base::Fail(e.error());
          return Term{Term::kEnd, w};
        }
        if (w == "else") {
          auto n = Next();
          if (!n) return base::Fail(n.error());
          if (n->kind == Token::kEOF) return Term{Term::kElse, w};
          if (n->kind == Token::kIdent && n->text == "if") return Term{Term::kElseIf, w};
          if (n->kind == Token::kIdent && n->text == "with") return Term{Term::kElseWith, w};
          return Error("unexpected " + n->text + " after else");
        }
        if (w == "if" || w == "range" || w == "with") {
          auto node = ParseControl(w == "if"      ? Node::kIf
                                   : w == "range" ? Node::kRange
                                                  : Node::kWith);
          if (!node) return base::Fail(node.error());
          list.push_back(std::move(*node));
          continue;
        }
        if (w == "define" || w == "block") {
          auto node = ParseDefine(w == "block");
          if (!node) return base::Fail(node.error());
          if (*node) list.push_back(std::move(*node));
          continue;
        }
        if (w == "template") {
          auto node = ParseTemplateCall();
          if (!node) return base::Fail(node.error());
          list.push_back(std::move(*node));
          continue;
        }
        if (w == "break" || w == "continue") {
          if (range_depth_ == 0) return Error("{{" + w + "}} outside {{range}}");
          if (auto e = ExpectClose(); !e) return base::Fail(e.error());
          auto n = std::make_unique<Node>();
          n->kind = w == "break" ? Node::kBreak : Node::kContinue;
          n->line = line_;
          list.push_back(std::move(n));
          continue;
        }
      }
      Unread(std::move(*t));
      auto pipe = ParsePipeline(true);
      if (!pipe) return base::Fail(pipe.error());
      auto n = std::make_unique<Node>();
      n->kind = Node::kAction;
      n->line = line_;
      n->pipe = std::move(*pipe);
      list.push_back(std::move(n));
    }
  }

  base::Result<std::unique_ptr<Node>> ParseControl(Node::Kind kind) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->line = line_;
    vars_.push_back(vars_.back());
    auto pipe = ParsePipeline(true, kind == Node::kRange);
    if (!pipe) return base::Fail(pipe.error());
    n->pipe = std::move(*pipe);
    if (kind == Node::kRange) ++range_depth_;
    auto term = ParseList(n->list);
    if (kind == Node::kRange) --range_depth_;
    if (!term) return base::Fail(term.error());
    struct PopScope {
      std::vector<std::vector<std::string>>& v;
      ~PopScope() { v.pop_back(); }
    } pop{vars_};
    const char* what = kind == Node::kIf ? "if" : kind == Node::kRange ? "range" : "with";
    switch (term->kind) {
      case Term::kEOF:
        return Error(std::string("unexpected EOF in {{") + what + "}}");
      case Term::kEnd:
        return n;
      case Term::kElse: {
        auto t2 = ParseList(n->else_list);
        if (!t2) return base::Fail(t2.error());
        if (t2->kind != Term::kEnd)
          return Error(std::string("expected {{end}} in {{") + what + "}}");
        return n;
      }
      case Term::kElseIf:
      case Term::kElseWith: {
        if (kind == Node::kRange) return Error("{{else if}} or {{else with}} in {{range}}");
        if (term->kind == Term::kElseWith && kind != Node::kWith) {
          return Error("{{else with}} in {{if}}");
        }
        auto chained = ParseControl(term->kind == Term::kElseIf ? Node::kIf : Node::kWith);
        if (!chained) return base::Fail(chained.error());
        n->else_list.push_back(std::move(*chained));
        return n;
      }
    }
    return n;
  }

  // {{define "name"}}...{{end}} adds a tree and leaves nothing in place; {{block "name" pipe}}
  // also calls it.
  base::Result<std::unique_ptr<Node>> ParseDefine(bool block) {
    auto name = Next();
    if (!name) return base::Fail(name.error());
    if (name->kind != Token::kString) return Error("template name must be a string");
    std::unique_ptr<Node> call;
    if (block) {
      call = std::make_unique<Node>();
      call->kind = Node::kTemplate;
      call->line = line_;
      call->text = name->text;
      auto pipe = ParsePipeline(false);
      if (!pipe) return base::Fail(pipe.error());
      call->pipe = std::move(*pipe);
    } else if (auto e = ExpectClose(); !e) {
      return base::Fail(e.error());
    }
    Tree t;
    t.name = name->text;
    auto saved_vars = std::move(vars_);
    const int saved_range = range_depth_;
    vars_ = {{"$"}};
    range_depth_ = 0;
    auto term = ParseList(t.root);
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    if (!term) return base::Fail(term.error());
    if (term->kind != Term::kEnd) return Error("unexpected EOF in {{define}}");
    if (auto e = Add(std::move(t)); !e) return base::Fail(e.error());
    return call;
  }

  base::Result<std::unique_ptr<Node>> ParseTemplateCall() {
    auto name = Next();
    if (!name) return base::Fail(name.error());
    if (name->kind != Token::kString) return Error("template name must be a string");
    auto n = std::make_unique<Node>();
    n->kind = Node::kTemplate;
    n->line = line_;
    n->text = name->text;
    auto peek = Next();
    if (!peek) return base::Fail(peek.error());
    if (peek->kind != Token::kEOF) {
      Unread(std::move(*peek));
      auto pipe = ParsePipeline(false);
      if (!pipe) return base::Fail(pipe.error());
      n->pipe = std::move(*pipe);
    }
    return n;
  }

  base::Result<void> ExpectClose() {
    auto t = Next();
    if (!t) return base::Fail(t.error());
    if (t->kind != Token::kEOF) return Error("unexpected " + base::Quote(t->text) + " in action");
    return {};
  }

  bool Defined(std::string_view var) const {
    const auto& scope = vars_.back();
    return std::find(scope.begin(), scope.end(), var) != scope.end();
  }

  // A pipeline up to the closing delimiter (top) or a ")".
  base::Result<std::unique_ptr<Pipeline>> ParsePipeline(bool allow_decl, bool range = false,
                                                        bool top = true) {
    auto p = std::make_unique<Pipeline>();
    p->line = line_;
    if (allow_decl) {
      // $x := or $x = or (range) $i, $e :=
      auto t = Next();
      if (!t) return base::Fail(t.error());
      if (t->kind == Token::kVar) {
        auto t2 = Next();
        if (!t2) return base::Fail(t2.error());
        if (t2->kind == Token::kDeclare || t2->kind == Token::kAssign ||
            (range && t2->kind == Token::kComma)) {
          p->decl.push_back(t->text);
          if (t2->kind == Token::kComma) {
            auto v2 = Next();
            if (!v2) return base::Fail(v2.error());
            auto op = Next();
            if (!op) return base::Fail(op.error());
            if (v2->kind != Token::kVar || op->kind != Token::kDeclare) {
              return Error("range can only initialize variables with :=");
            }
            p->decl.push_back(v2->text);
          } else {
            p->assign = t2->kind == Token::kAssign;
          }
          for (const auto& v : p->decl) {
            if (p->assign) {
              if (!Defined(v)) return Error("undefined variable " + base::Quote(v));
            } else {
              vars_.back().push_back(v);
            }
          }
        } else {
          Unread(std::move(*t2));
          Unread(std::move(*t));
        }
      } else {
        Unread(std::move(*t));
      }
    }
    while (true) {
      Command cmd;
      while (true) {
        auto t = Next();
        if (!t) return base::Fail(t.error());
        if (t->kind == Token::kEOF || t->kind == Token::kRParen || t->kind == Token::kPipe) {
          if (t->kind == Token::kEOF && !top) return Error("unclosed left paren");
          if (t->kind == Token::kRParen && top) return Error("unexpected right paren");
          if (cmd.args.empty()) {
            return Error(p->cmds.empty() && t->kind != Token::kPipe ? "missing value for command"
                                                                    : "missing command");
          }
          p->cmds.push_back(std::move(cmd));
          if (t->kind == Token::kPipe) break;
          // A parenthesised pipeline's closing paren is left for the operand to see.
          if (t->kind == Token::kRParen) Unread(std::move(*t));
          for (std::size_t i = 1; i < p->cmds.size(); ++i) {
            const Arg& first = p->cmds[i].args[0];
            if (first.kind != Arg::kFunc) {
              return Error("non executable command in pipeline stage " + std::to_string(i + 1));
            }
          }
          if (p->cmds.size() == 1 && p->cmds[0].args.size() == 1) {
            const Arg& only = p->cmds[0].args[0];
            if (only.kind != Arg::kFunc && only.kind != Arg::kPipe) p->ref = &only;
          }
          return p;
        }
        auto arg = ParseOperand(std::move(*t));
        if (!arg) return base::Fail(arg.error());
        cmd.args.push_back(std::move(*arg));
      }
    }
  }

  base::Result<Arg> ParseOperand(Token t) {
    Arg a;
    switch (t.kind) {
      case Token::kDot:
        a.kind = Arg::kDot;
        break;
      case Token::kField:
        a.kind = Arg::kField;
        for (auto f : base::Split(t.text, ".")) a.fields.emplace_back(f);
        break;
      case Token::kVar:
        if (!Defined(t.text)) return Error("undefined variable " + base::Quote(t.text));
        a.kind = Arg::kVar;
        a.name = t.text;
        break;
      case Token::kIdent:
        if (t.text == "true" || t.text == "false") {
          a.kind = Arg::kLiteral;
          a.literal = t.text == "true";
        } else if (t.text == "nil") {
          a.kind = Arg::kLiteral;
        } else {
          a.builtin = BuiltinNamed(t.text);
          if (a.builtin == Builtin::kNone) {
            auto fn = set_.funcs.find(t.text);
            if (fn == set_.funcs.end()) {
              return Error("function " + base::Quote(t.text) + " not defined");
            }
            a.func = &fn->second;
          }
          a.kind = Arg::kFunc;
          a.name = t.text;
          return a;
        }
        return a;
      case Token::kString: {
        a.kind = Arg::kLiteral;
        a.literal = t.text;
        return a;
      }
      case Token::kNumber: {
        a.kind = Arg::kLiteral;
        if (auto i = base::ParseInt(t.text, 0, 64)) {
          a.literal = *i;
        } else {
          char* end = nullptr;
          const std::string s = t.text;
          const double d = std::strtod(s.c_str(), &end);
          if (end != s.c_str() + s.size() || s.find_first_of("xXpP") != std::string::npos) {
            return Error("bad number syntax: " + base::Quote(s));
          }
          a.literal = d;
        }
        return a;
      }
      case Token::kLParen: {
        a.kind = Arg::kPipe;
        auto pipe = ParsePipeline(false, false, false);
        if (!pipe) return base::Fail(pipe.error());
        auto close = Next();  // the ")" the pipeline left
        if (!close) return base::Fail(close.error());
        a.pipe = std::move(*pipe);
        break;
      }
      default:
        return Error("unexpected " + base::Quote(t.text) + " in operand");
    }
    // Fields that follow the operand directly: $x.A.B, (pipe).A
    while (true) {
      auto f = Next();
      if (!f) return base::Fail(f.error());
      if (f->kind == Token::kField && !f->space_before && a.kind != Arg::kDot) {
        for (auto part : base::Split(f->text, ".")) a.fields.emplace_back(part);
        continue;
      }
      Unread(std::move(*f));
      break;
    }
    return a;
  }

  void Unread(Token t) { pushed_.push_back(std::move(t)); }

  // The next token of the current action; kEOF at its closing delimiter, which it consumes
  // (with a trim marker).
  base::Result<Token> Next() {
    if (!pushed_.empty()) {
      Token t = std::move(pushed_.back());
      pushed_.pop_back();
      return t;
    }
    Token t;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && Space(text_[pos_])) ++pos_;
    t.space_before = pos_ != start;
    if (pos_ >= text_.size()) return Error("unclosed action");
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("}}")) {
      pos_ += 2;
      return t;
    }
    if (t.space_before && rest.starts_with("-}}")) {
      pos_ += 3;
      trim_next_ = true;
      return t;
    }
    const char c = rest[0];
    auto take = [&](std::size_t n, Token::Kind k) {
      t.kind = k;
      t.text = std::string(rest.substr(0, n));
      pos_ += n;
      return t;
    };
    if (c == '(') return take(1, Token::kLParen);
    if (c == ')') return take(1, Token::kRParen);
    if (c == '|') return take(1, Token::kPipe);
    if (c == ',') return take(1, Token::kComma);
    if (rest.starts_with(":=")) return take(2, Token::kDeclare);
    if (c == '=') return take(1, Token::kAssign);
    if (c == '"' || c == '`') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != c) {
        if (c == '"' && rest[i] == '\\') ++i;
        if (c == '"' && i < rest.size() && rest[i] == '\n') return Error("unterminated string");
        ++i;
      }
      if (i >= rest.size()) return Error("unterminated string");
      auto s = UnquoteString(rest.substr(0, i + 1));
      if (!s) return Error(s.error().message());
      pos_ += i + 1;
      t.kind = Token::kString;
      t.text = std::move(*s);
      return t;
    }
    if (c == '.' || c == '$') {
      std::size_t i = 1;
      while (i < rest.size() && (IdentChar(rest[i]) || (c == '.' && rest[i] == '.'))) ++i;
      if (c == '.' && i == 1) return take(1, Token::kDot);
      if (c == '.' &&
          (rest.substr(1, i - 1).find("..") != std::string_view::npos || rest[i - 1] == '.')) {
        return Error("bad field " + base::Quote(rest.substr(0, i)));
      }
      t = take(i, c == '.' ? Token::kField : Token::kVar);
      if (c == '.') t.text.erase(0, 1);
      t.space_before = pos_ - i != start;
      return t;
    }
    if ((c >= '0' && c <= '9') ||
        ((c == '-' || c == '+') && rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9')) {
      std::size_t i = 1;
      while (i < rest.size() &&
             (IdentChar(rest[i]) || rest[i] == '.' ||
              ((rest[i] == '-' || rest[i] == '+') && (rest[i - 1] == 'e' || rest[i - 1] == 'E')))) {
        ++i;
      }
      return take(i, Token::kNumber);
    }
    if (IdentChar(c)) {
      std::size_t i = 1;
      while (i < rest.size() && IdentChar(rest[i])) ++i;
      return take(i, Token::kIdent);
    }
    return Error("unexpected " + base::Quote(rest.substr(0, 1)) + " in action");
  }

  Set::Impl& set_;
  std::string name_;
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;
  int range_depth_ = 0;
  std::vector<Token> pushed_;
  std::vector<std::vector<std::string>> vars_;
};

// ---------------------------------------------------------------------------------------------
// The escaping pass of HTML mode.

class Escaper {
 public:
  explicit Escaper(Set::Impl& set) : set_(set) {}

  base::Result<void> Run() {
    for (auto& [name, tree] : set_.trees) {
      name_ = name;
      auto end = Walk(tree.root, Ctx{});
      if (!end) return base::Fail(end.error());
      if (*end != Ctx{}) {
        return base::Fail(
            fmt::format("template: {}: ends inside a tag, attribute, script, style "
                        "or comment",
                        name));
      }
    }
    return {};
  }

 private:
  std::unexpected<base::Error> Error(int line, std::string_view msg) const {
    return base::Fail(fmt::format("template: {}:{}: {}", name_, line, msg));
  }

  base::Result<Ctx> Walk(NodeList& list, Ctx c) {
    for (auto& n : list) {
      switch (n->kind) {
        case Node::kText:
          c = Advance(c, n->text);
          break;
        case Node::kAction: {
          if (!n->pipe->decl.empty()) break;  // declarations print nothing
          auto esc = EscaperFor(c);
          if (!esc) return Error(n->line, esc.error().message());
          n->esc = *esc;
          break;
        }
        case Node::kIf:
        case Node::kWith:
        case Node::kRange: {
          auto a = Walk(n->list, c);
          if (!a) return a;
          auto b = Walk(n->else_list, c);
          if (!b) return b;
          *a = Nudge(*a);
          *b = Nudge(*b);
          if (n->kind == Node::kRange && (*a != Nudge(c) || *b != Nudge(c))) {
            return Error(n->line, "{{range}} body changes the context it starts in");
          }
          if (*a != *b) return Error(n->line, "branches end in different contexts");
          c = *a;
          break;
        }
        case Node::kTemplate:
          if (c != Ctx{}) return Error(n->line, "{{template}} is only allowed in HTML text");
          break;
        case Node::kBreak:
        case Node::kContinue:
          break;
      }
    }
    return c;
  }

  Set::Impl& set_;
  std::string name_;
};

// Checks that every {{template}} names a template of the set and points the call at it.
base::Result<void> ResolveCalls(const Set::Impl& set, NodeList& list, std::string_view name) {
  for (auto& n : list) {
    if (n->kind == Node::kTemplate) {
      auto it = set.trees.find(n->text);
      if (it == set.trees.end()) {
        return base::Fail(fmt::format("template: {}:{}: no such template {}", name, n->line,
                                      base::Quote(n->text)));
      }
      n->callee = &it->second;
    }
    if (auto e = ResolveCalls(set, n->list, name); !e) return e;
    if (auto e = ResolveCalls(set, n->else_list, name); !e) return e;
  }
  return {};
}

// Folds what is the same on every execution into text: a call of a template that is only text,
// with no argument or the dot (which cannot fail), becomes that text, and neighbouring texts
// become one. A page is mostly such text, and each node an execution visits costs a branch and,
// on a busy server, a cache miss. What a page writes is unchanged.
class Folder {
 public:
  explicit Folder(Set::Impl& set) : set_(set) {}

  void Run() {
    for (auto& [name, tree] : set_.trees) Fold(tree);
  }

 private:
  // The tree's text when, once folded, it is nothing else; null otherwise.
  const std::string* Fold(Tree& tree) {
    auto [it, fresh] = state_.try_emplace(&tree, State::kFolding);
    // A call back into a template still being folded is recursion, never only text.
    if (fresh) {
      FoldList(tree.root);
      it = state_.find(&tree);
      it->second = TextOf(tree) != nullptr ? State::kText : State::kOther;
    }
    return it->second == State::kText ? TextOf(tree) : nullptr;
  }

  static const std::string* TextOf(const Tree& tree) {
    static const std::string kEmpty;
    if (tree.root.empty()) return &kEmpty;
    const Node& first = *tree.root.front();
    return tree.root.size() == 1 && first.kind == Node::kText ? &first.text : nullptr;
  }

  // The set is still being made, so the trees calls point at are its own to change.
  Tree& Callee(const Node& call) { return const_cast<Tree&>(*call.callee); }

  void FoldList(NodeList& list) {
    NodeList out;
    out.reserve(list.size());
    for (auto& n : list) {
      FoldList(n->list);
      FoldList(n->else_list);
      if (n->kind == Node::kTemplate && PlainArgument(n->pipe.get())) {
        if (const std::string* text = Fold(Callee(*n))) {
          if (text->empty()) continue;
          auto folded = std::make_unique<Node>();
          folded->kind = Node::kText;
          folded->line = n->line;
          folded->text = *text;
          n = std::move(folded);
        }
      }
      if (n->kind == Node::kText && !out.empty() && out.back()->kind == Node::kText) {
        out.back()->text += n->text;
        continue;
      }
      out.push_back(std::move(n));
    }
    list = std::move(out);
  }

  static bool PlainArgument(const Pipeline* p) {
    return p == nullptr ||
           (p->decl.empty() && p->cmds.size() == 1 && p->cmds[0].args.size() == 1 &&
            p->cmds[0].args[0].kind == Arg::kDot && p->cmds[0].args[0].fields.empty());
  }

  enum class State { kFolding, kText, kOther };
  Set::Impl& set_;
  std::unordered_map<const Tree*, State> state_;
};

constexpr std::size_t kMaxTestOperands = 4;

// Whether an if's condition is a comparison or logic over operands the data or the template
// holds, which a render works out without building the value of the call.
bool Testable(const Pipeline& p) {
  if (!p.decl.empty() || p.cmds.size() != 1) return false;
  const std::vector<Arg>& args = p.cmds[0].args;
  const std::size_t n = args.size() - 1;
  if (args[0].kind != Arg::kFunc || n == 0 || n > kMaxTestOperands) return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].kind == Arg::kFunc || args[i].kind == Arg::kPipe) return false;
  }
  switch (args[0].builtin) {
    case Builtin::kNot:
      return n == 1;
    case Builtin::kAnd:
    case Builtin::kOr:
      return true;
    case Builtin::kEq:
      return n >= 2;
    case Builtin::kNe:
      return n == 2;
    default:
      return false;
  }
}

// The step an output action compiles to; arg is set to the operand or function it works on.
Op::Code ActionCode(const Pipeline& p, const Arg*& arg) {
  if (!p.decl.empty()) return Op::kDeclare;
  if (p.ref != nullptr) {
    arg = p.ref;
    return DotField(*arg) != nullptr ? Op::kPrintField : Op::kPrintRef;
  }
  if (p.cmds.size() == 1) {
    const std::vector<Arg>& args = p.cmds[0].args;
    const bool operands = std::all_of(args.begin() + 1, args.end(), [](const Arg& a) {
      return a.kind != Arg::kFunc && a.kind != Arg::kPipe;
    });
    if (args[0].func != nullptr && operands && args.size() <= 256) {
      arg = &args[0];
      return Op::kPrintCall;
    }
  }
  return Op::kPrint;
}

// Appends the steps of list to ops.
void Compile(const NodeList& list, std::vector<Op>& ops) {
  constexpr std::size_t kNone = -1;
  std::size_t last = kNone;  // the list's step before this node
  for (const auto& p : list) {
    const Node& n = *p;
    // Texts next to each other were joined when folded, so a step has at most one after it.
    if (n.kind == Node::kText && last != kNone && ops[last].text.empty()) {
      ops[last].text = n.text;
      continue;
    }
    last = ops.size();
    Op op;
    op.node = &n;
    op.line = n.line;
    switch (n.kind) {
      case Node::kText:
        op.code = Op::kText;
        op.text = n.text;
        break;
      case Node::kAction:
        op.esc = n.esc;
        op.code = ActionCode(*n.pipe, op.arg);
        if (op.code == Op::kPrintField) op.field = DotField(*op.arg);
        if (op.code == Op::kPrintCall) {
          op.operands = static_cast<std::uint8_t>(n.pipe->cmds[0].args.size() - 1);
        }
        break;
      case Node::kIf:
      case Node::kWith:
      case Node::kRange: {
        op.code = n.kind == Node::kIf ? Op::kIf : n.kind == Node::kWith ? Op::kWith : Op::kRange;
        if (n.kind == Node::kIf && n.pipe->decl.empty() && n.pipe->ref != nullptr) {
          op.code = Op::kIfRef;
          op.arg = n.pipe->ref;
          op.field = DotField(*op.arg);
          if (op.field != nullptr) op.code = Op::kIfField;
        } else if (n.kind == Node::kIf && Testable(*n.pipe)) {
          op.code = Op::kIfTest;
          op.arg = &n.pipe->cmds[0].args[0];
          op.operands = static_cast<std::uint8_t>(n.pipe->cmds[0].args.size() - 1);
        }
        const std::size_t at = ops.size();
        ops.push_back(op);
        Compile(n.list, ops);
        ops[at].body = static_cast<std::uint32_t>(ops.size() - at - 1);
        Compile(n.else_list, ops);
        ops[at].alt = static_cast<std::uint32_t>(ops.size() - at - 1 - ops[at].body);
        continue;
      }
      case Node::kTemplate:
        op.code = Op::kTemplate;
        break;
      case Node::kBreak:
        op.code = Op::kBreak;
        break;
      case Node::kContinue:
        op.code = Op::kContinue;
        break;
    }
    ops.push_back(op);
  }
}

// ---------------------------------------------------------------------------------------------
// Execution.

// How a run of steps ended; kError leaves the reason in the execution's error.
enum class Flow { kNormal, kBreak, kContinue, kError };

base::Result<int> Compare(const Value& a, const Value& b) {
  using K = Value::Kind;
  auto num = [](const Value& v) { return v.kind() == K::kInt || v.kind() == K::kDouble; };
  if (num(a) && num(b)) {
    if (a.kind() == K::kInt && b.kind() == K::kInt) {
      return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    }
    const double x = a.kind() == K::kInt ? static_cast<double>(a.as_int()) : a.as_double();
    const double y = b.kind() == K::kInt ? static_cast<double>(b.as_int()) : b.as_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind() == K::kString && b.kind() == K::kString) {
    const int r = a.as_string().compare(b.as_string());
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  if (a.kind() == K::kTime && b.kind() == K::kTime) {
    return a.as_time() < b.as_time() ? -1 : a.as_time() > b.as_time() ? 1 : 0;
  }
  return base::Fail("invalid type for comparison");
}

base::Result<bool> Equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // The commonest comparison, of a field with a literal text.
  if (a.kind() == K::kString && b.kind() == K::kString) return a.as_string() == b.as_string();
  if (a.kind() == K::kList || a.kind() == K::kMap || b.kind() == K::kList || b.kind() == K::kMap) {
    return base::Fail("non-comparable type");
  }
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.kind() == K::kBool && b.kind() == K::kBool) return a.as_bool() == b.as_bool();
  if (a.kind() == K::kHTML || b.kind() == K::kHTML) {
    if (a.kind() != b.kind()) return base::Fail("incompatible types for comparison");
    return a.as_html() == b.as_html();
  }
  auto c = Compare(a, b);
  if (!c) return base::Fail("incompatible types for comparison");
  return *c == 0;
}

// Whether the text of a URL starts with a scheme other than http, https and mailto.
bool UnsafeScheme(std::string_view s) {
  // The scheme ends at the first ":", unless a "/" comes before it: then there is none.
  std::size_t colon = 0;
  while (colon < s.size() && s[colon] != ':' && s[colon] != '/') ++colon;
  if (colon == s.size() || s[colon] == '/') return false;
  const std::string_view scheme = s.substr(0, colon);
  return !base::EqualFoldASCII(scheme, "http") && !base::EqualFoldASCII(scheme, "https") &&
         !base::EqualFoldASCII(scheme, "mailto");
}

bool URLSafe(unsigned char c, bool keep_reserved) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '_' || c == '~') return true;
  if (!keep_reserved) return false;
  return std::string_view("!#$&*+,/:;=?@[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// What a byte becomes in the escaped output of one context.
enum class ByteOut : unsigned char { kSame, kPercent, kEntity };

using ByteTable = std::array<ByteOut, 256>;

// Percent-encoding as NormalizeURL (keep_reserved) or EscapeURLComponent does it; in an
// attribute followed by its HTML escaping, which of the bytes kept only "&" and "+" need.
ByteTable URLTable(bool keep_reserved, bool in_attribute) {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    t[c] =
        URLSafe(static_cast<unsigned char>(c), keep_reserved) ? ByteOut::kSame : ByteOut::kPercent;
  }
  if (keep_reserved && in_attribute) t['&'] = t['+'] = ByteOut::kEntity;
  return t;
}

// Appends s with every byte the table marks replaced, copying the runs between them whole.
void AppendMapped(std::string& out, std::string_view s, const ByteTable& table) {
  // Most addresses need nothing replaced: while eight bytes in a row need nothing, they are
  // looked up together, loads independent of each other instead of a branch each.
  static_assert(ByteOut::kSame == ByteOut{0});
  auto all_same = [&](std::size_t at) {
    unsigned any = 0;
    for (std::size_t k = at; k < at + 8; ++k) {
      any |= static_cast<unsigned>(table[static_cast<unsigned char>(s[k])]);
    }
    return any == 0;
  };
  std::size_t i = 0;
  while (i + 8 <= s.size() && all_same(i)) i += 8;
  std::size_t run = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const ByteOut how = table[c];
    if (how == ByteOut::kSame) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (how == ByteOut::kEntity) {
      base::AppendHTMLEntity(out, static_cast<char>(c));
    } else {
      const char pct[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.append(pct, 3);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

const ByteTable kURLBytes = URLTable(true, false);
const ByteTable kURLAttrBytes = URLTable(true, true);
const ByteTable kURLPartBytes = URLTable(false, false);

// The bytes HTML escaping replaces in text and quoted attribute values.
constexpr std::array<bool, 256> kMarkupBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'+")) t[c] = true;
  t[0] = true;
  return t;
}();

#if defined(__SSE2__)
// The bytes of a 16-byte block that HTML escaping replaces, as a bit mask.
[[gnu::always_inline]] inline int MarkupMask(__m128i v) {
  auto eq = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('&'), eq('<')), _mm_or_si128(eq('>'), eq('"'))),
                   _mm_or_si128(_mm_or_si128(eq('\''), eq('+')), eq('\0')));
  return _mm_movemask_epi8(hit);
}

// The first hit of a block whose low `half` bytes start at p and whose next `half` bytes end at
// p + n (the two may overlap): the first of the low half, else the first of the high one.
[[gnu::always_inline]] inline std::size_t FirstOfHalves(int mask, int half, std::size_t n) {
  const int low = mask & ((1 << half) - 1);
  if (low != 0) return static_cast<std::size_t>(__builtin_ctz(low));
  return n - static_cast<std::size_t>(half) + static_cast<std::size_t>(__builtin_ctz(mask >> half));
}
#endif

// The position of the first byte at or after `from` that HTML escaping replaces, or s.size().
// Blocks of bytes are tested at once where the processor can: texts of 16 bytes and more a
// block of 16 at a time, the last block overlapping the one before; shorter ones of 4 to 15
// bytes as one block made of their first and last bytes.
[[gnu::always_inline]] inline std::size_t FirstMarkup(std::string_view s, std::size_t from) {
  const char* p = s.data() + from;
  const std::size_t n = s.size() - from;
#if defined(__SSE2__)
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      if (const int mask = MarkupMask(load(p + i)); mask != 0)
        return from + i + __builtin_ctz(mask);
    }
    if (n % 16 == 0) return s.size();
    const int mask = MarkupMask(load(p + n - 16));
    return mask == 0 ? s.size() : from + n - 16 + __builtin_ctz(mask);
  }
  if (n >= 8) {
    const auto lo = static_cast<long long>(internal::Load64(p));
    const auto hi = static_cast<long long>(internal::Load64(p + n - 8));
    const int mask = MarkupMask(_mm_set_epi64x(hi, lo));
    return mask == 0 ? s.size() : from + FirstOfHalves(mask, 8, n);
  }
  if (n >= 4) {
    // The unused lanes hold letters, which need no escaping.
    const auto lo = static_cast<int>(internal::Load32(p));
    const auto hi = static_cast<int>(internal::Load32(p + n - 4));
    const int mask = MarkupMask(_mm_set_epi32(0x61616161, 0x61616161, hi, lo));
    return mask == 0 ? s.size() : from + FirstOfHalves(mask, 4, n);
  }
#endif
  std::size_t i = 0;
  while (i < n && !kMarkupBytes[static_cast<unsigned char>(p[i])]) ++i;
  return from + i;
}

// The evaluated arguments of one call, on the stack unless there are many.
class CallArgs {
 public:
  explicit CallArgs(std::size_t n) : on_heap_(n > kInline) {
    if (on_heap_) heap_.reserve(n);
  }
  ~CallArgs() {
    if (on_heap_) return;
    for (std::size_t i = 0; i < size_; ++i) Slot(i)->~Value();
  }
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;

  template <typename V>
  void Push(V&& v) {
    if (on_heap_) {
      heap_.emplace_back(std::forward<V>(v));
    } else {
      new (Slot(size_)) Value(std::forward<V>(v));
    }
    ++size_;
  }
  std::span<const Value> values() const {
    if (on_heap_) return heap_;
    return {std::launder(reinterpret_cast<const Value*>(inline_)), size_};
  }

 private:
  static constexpr std::size_t kInline = 4;
  Value* Slot(std::size_t i) { return reinterpret_cast<Value*>(inline_) + i; }

  alignas(Value) std::byte inline_[kInline * sizeof(Value)];
  std::vector<Value> heap_;
  std::size_t size_ = 0;
  bool on_heap_;
};

// The arguments of one function call: each points at its value where the data, the template or
// an earlier stage holds it, and only computed ones are kept here. On the stack unless there are
// many.
class ArgRefs {
 public:
  explicit ArgRefs(std::size_t n) {
    if (n > kInline) heap_ = std::make_unique<Heap>(n);
  }
  ~ArgRefs() {
    for (std::size_t i = 0; i < owned_; ++i) Slot(i)->~Value();
  }
  ArgRefs(const ArgRefs&) = delete;
  ArgRefs& operator=(const ArgRefs&) = delete;

  // v must outlive this.
  void Point(const Value* v) {
    if (heap_) {
      heap_->refs.push_back(v);
    } else {
      refs_[size_] = v;
    }
    ++size_;
  }
  void Own(Value v) {
    if (heap_) {
      heap_->values.push_back(std::move(v));
      Point(&heap_->values.back());
      return;
    }
    Point(new (Slot(owned_++)) Value(std::move(v)));
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](std::size_t i) const { return heap_ ? *heap_->refs[i] : *refs_[i]; }

 private:
  static constexpr std::size_t kInline = 4;
  // Room for every argument is reserved up front, so the pointers into it stay valid.
  struct Heap {
    explicit Heap(std::size_t n) {
      refs.reserve(n);
      values.reserve(n);
    }
    std::vector<const Value*> refs;
    std::vector<Value> values;
  };
  Value* Slot(std::size_t i) { return std::launder(reinterpret_cast<Value*>(storage_)) + i; }

  const Value* refs_[kInline];
  alignas(Value) std::byte storage_[kInline * sizeof(Value)];
  std::size_t size_ = 0;
  std::size_t owned_ = 0;
  std::unique_ptr<Heap> heap_;
};

// f called with the arguments as a registered function takes them, side by side: a single one is
// passed where it lies, several are copied next to each other.
template <typename F>
auto WithArgs(const ArgRefs& a, const F& f) {
  if (a.size() == 1) return f(std::span<const Value>(&a[0], 1));
  CallArgs vals(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) vals.Push(a[i]);
  return f(vals.values());
}

// What a missing field, or no argument, reads as. Made before main rather than on first use, so
// that reading it costs no test of whether it was.
const Value kNull;

// A variable in scope. Most variables name a value the data already holds (a range element, a
// template's argument), and point at it rather than copying maps and lists; a declared or
// assigned one holds its own value.
struct Var {
  explicit Var(std::string_view n, const Value* r = nullptr) : name(n), ref(r) {}
  Var(std::string_view n, Value v) : name(n), owned(std::move(v)) {}

  std::string_view name;
  const Value* ref = nullptr;
  Value owned;

  const Value& get() const { return ref != nullptr ? *ref : owned; }
  void Bind(const Value* v) {
    ref = v;
    if (!owned.is_null()) owned = Value();
  }
  void Hold(Value v) {
    ref = nullptr;
    owned = std::move(v);
  }
};

class Exec {
 public:
  Exec(const Set::Impl& set, std::string& out) : set_(set), out_(out) {}

  base::Result<void> Run(const Tree& t, const Value& data) {
    tree_ = &t;
    vars_.reserve(16);
    vars_.emplace_back("$", &data);
    if (Steps(t.ops, data) == Flow::kError) return Failed();
    return {};
  }

 private:
  std::unexpected<base::Error> Error(int line, std::string_view msg) const {
    return base::Fail(fmt::format("template: {}:{}: executing {}: {}", tree_->name, line,
                                  base::Quote(tree_->name), msg));
  }

  // The steps report a failure with kError or a null value and keep its error here: errors are
  // rare, and a result type on every step would build and test room for one each time.
  Flow Fail(base::Error e) {
    err_.emplace(std::move(e));
    return Flow::kError;
  }
  Flow Fail(std::unexpected<base::Error> e) { return Fail(std::move(e.error())); }
  std::nullptr_t FailRef(base::Error e) {
    Fail(std::move(e));
    return nullptr;
  }
  std::nullptr_t FailRef(std::unexpected<base::Error> e) { return FailRef(std::move(e.error())); }
  // The kept error, for the code that returns results.
  std::unexpected<base::Error> Failed() { return std::unexpected<base::Error>(std::move(*err_)); }

  Flow Steps(const std::vector<Op>& ops, const Value& dot) {
    return Steps(ops.data(), ops.data() + ops.size(), dot);
  }

  // Runs the steps [op, end). Text and output actions, most of the steps, are run here; blocks,
  // which recurse, by Block.
  Flow Steps(const Op* op, const Op* const end, const Value& dot) {
    while (op != end) {
      switch (op->code) {
        case Op::kText:
          break;
        case Op::kPrintField: {
          const Value* v = Field(dot, *op->field, op->line);
          if (v == nullptr) return Flow::kError;
          Emit(op->esc, *v);
          break;
        }
        case Op::kPrintRef: {
          const Value* v = Ref(*op->arg, dot, op->line);
          if (v == nullptr) return Flow::kError;
          Emit(op->esc, *v);
          break;
        }
        case Op::kPrintCall:
          if (!PrintCall(*op, dot)) return Flow::kError;
          break;
        case Op::kPrint: {
          Value holder;
          const Value* v = CmdsRef(*op->node->pipe, dot, holder, false);
          if (v == nullptr) return Flow::kError;
          Emit(op->esc, *v);
          break;
        }
        case Op::kDeclare:
          if (auto v = Pipe(*op->node->pipe, dot); !v) return Fail(v.error());
          break;
        case Op::kBreak:
          return Flow::kBreak;
        case Op::kContinue:
          return Flow::kContinue;
        default:
          if (const Flow f = Block(*op, dot); f != Flow::kNormal) return f;
      }
      out_.append(op->text);
      op += 1 + op->body + op->alt;
    }
    return Flow::kNormal;
  }

  // A registered function over operands read in place, its result printed.
  bool PrintCall(const Op& op, const Value& dot) {
    ArgRefs vals(op.operands);
    for (std::size_t i = 1; i <= op.operands; ++i) {
      const Value* v = Ref(op.arg[i], dot, op.line);
      if (v == nullptr) return false;
      vals.Point(v);
    }
    const Function& fn = *op.arg->func;
    if (fn.text && (op.esc == Esc::kNone || op.esc == Esc::kHTMLText || op.esc == Esc::kHTMLAttr)) {
      const std::size_t start = out_.size();
      if (auto r = WithArgs(vals, [&](std::span<const Value> v) { return fn.text(v, out_); }); !r) {
        out_.resize(start);
        return CallFailed(op, r.error());
      }
      if (op.esc != Esc::kNone) EscapeTail(start);
      return true;
    }
    auto r = WithArgs(vals, fn.value);
    if (!r) return CallFailed(op, r.error());
    Emit(op.esc, *r);
    return true;
  }

  bool CallFailed(const Op& op, const base::Error& e) {
    Fail(Error(op.line, fmt::format("error calling {}: {}", op.arg->name, e.message())));
    return false;
  }

  // Escapes for HTML what was written to the output from start on, as Emit does a text.
  void EscapeTail(std::size_t start) {
    const std::string_view written = std::string_view(out_).substr(start);
    const std::size_t first = FirstMarkup(written, 0);
    if (first == written.size()) return;
    // Escaping replaces bytes one by one, so what comes before the first it replaces stays.
    const std::string rest(written.substr(first));
    out_.resize(start + first);
    AppendEscapedHTML(out_, rest);
  }

  // The branch [op, end) an if chose, in a scope of its own.
  Flow Branch(const Op* op, const Op* end, const Value& dot) {
    // Most branches are a piece of text, which declares nothing.
    if (end - op == 1 && op->code == Op::kText) {
      out_.append(op->text);
      return Flow::kNormal;
    }
    const std::size_t mark = vars_.size();
    const Flow f = Steps(op, end, dot);
    PopVars(mark);
    return f;
  }

  // An if, with, range or template call; the body and else part follow op.
  Flow Block(const Op& op, const Value& dot) {
    const Op* const body = &op + 1;
    const Op* const alt = body + op.body;
    const Op* const end = alt + op.alt;
    const Node& n = *op.node;
    switch (op.code) {
      case Op::kIfField: {
        const Value* v = Field(dot, *op.field, op.line);
        if (v == nullptr) return Flow::kError;
        return v->Truth() ? Branch(body, alt, dot) : Branch(alt, end, dot);
      }
      case Op::kIfRef: {
        const Value* v = Ref(*op.arg, dot, op.line);
        if (v == nullptr) return Flow::kError;
        return v->Truth() ? Branch(body, alt, dot) : Branch(alt, end, dot);
      }
      case Op::kIfTest:
        if (const auto t = QuickTest(op, dot))
          return *t ? Branch(body, alt, dot) : Branch(alt, end, dot);
        [[fallthrough]];
      case Op::kIf:
      case Op::kWith: {
        const std::size_t mark = vars_.size();
        Value holder;
        // A with's value is the dot of its body, so it must outlive what the body does to the
        // variables; an if's is only tested.
        const Value* v = PipeRef(*n.pipe, dot, holder, op.code == Op::kWith);
        if (v == nullptr) return Flow::kError;
        Flow f;
        if (v->Truth()) {
          f = Steps(body, alt, op.code == Op::kWith ? *v : dot);
        } else {
          f = Steps(alt, end, dot);
        }
        PopVars(mark);
        return f;
      }
      case Op::kRange:
        return Range(n, body, alt, end, dot);
      case Op::kTemplate:
        return CallTemplate(n, dot);
      default:
        return Fail(Error(n.line, "internal: not a block"));
    }
  }

  // The truth of a kIfTest condition, worked out without building the value of the call.
  // nullopt sends a condition that fails the general way, which reports the error.
  std::optional<bool> QuickTest(const Op& op, const Value& dot) {
    const std::size_t n = op.operands;
    const Value* v[kMaxTestOperands];
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = Ref(op.arg[i + 1], dot, op.line);
      if (v[i] == nullptr) return std::nullopt;
    }
    switch (op.arg->builtin) {
      case Builtin::kNot:
        return !v[0]->Truth();
      case Builtin::kAnd:
        // The value and gives is the first false operand or the last: true when all are.
        return std::all_of(v, v + n, [](const Value* x) { return x->Truth(); });
      case Builtin::kOr:
        return std::any_of(v, v + n, [](const Value* x) { return x->Truth(); });
      case Builtin::kEq:
        for (std::size_t i = 1; i < n; ++i) {
          auto e = Equal(*v[0], *v[i]);
          if (!e) return std::nullopt;
          if (*e) return true;
        }
        return false;
      case Builtin::kNe: {
        auto e = Equal(*v[0], *v[1]);
        if (!e) return std::nullopt;
        return !*e;
      }
      default:
        return std::nullopt;
    }
  }

  // {{template "name" pipeline}}
  Flow CallTemplate(const Node& n, const Value& dot) {
    Value holder;
    const Value* arg = &kNull;
    if (n.pipe) {
      // The argument must outlive the variables the called template declares.
      arg = PipeRef(*n.pipe, dot, holder, true);
      if (arg == nullptr) return Flow::kError;
    }
    if (depth_ >= kMaxDepth) {
      return Fail(Error(n.line, fmt::format("exceeded maximum template depth ({})", kMaxDepth)));
    }
    // The called template sees only its own variables, starting with $.
    const Tree* caller = tree_;
    const std::size_t caller_scope = scope_;
    const std::size_t mark = vars_.size();
    tree_ = n.callee;
    scope_ = mark;
    ++depth_;
    vars_.emplace_back("$", arg);
    const Flow f = Steps(n.callee->ops, *arg);
    --depth_;
    PopVars(mark);
    scope_ = caller_scope;
    tree_ = caller;
    return f == Flow::kError ? f : Flow::kNormal;
  }

  // The range whose body is [body, alt) and else part [alt, end).
  Flow Range(const Node& n, const Op* body, const Op* alt, const Op* end, const Value& dot) {
    Value holder;
    // The declared variables are bound per element, not to the ranged value; that value must
    // outlive what the body does to the variables.
    const Value* r = CmdsRef(*n.pipe, dot, holder, true);
    if (r == nullptr) return Flow::kError;
    const Value& v = *r;
    const auto kind = v.kind();
    if (kind != Value::Kind::kNull && kind != Value::Kind::kList && kind != Value::Kind::kMap) {
      return Fail(Error(n.line, fmt::format("range can't iterate over {}", Print(v))));
    }
    const auto& decl = n.pipe->decl;
    const std::size_t mark = vars_.size();
    // One slot per declared variable, bound anew to each element; what the body declares is
    // dropped before the next.
    for (const auto& name : decl) vars_.emplace_back(name);
    const std::size_t first = vars_.size();
    auto each = [&](auto key, const Value& elem) {
      PopVars(first);
      if (decl.size() == 1) {
        vars_[mark].Bind(&elem);
      } else if (decl.size() == 2) {
        vars_[mark].Hold(key());
        vars_[mark + 1].Bind(&elem);
      }
      return Steps(body, alt, elem);
    };
    bool any = false;
    if (kind == Value::Kind::kList) {
      const List& list = v.as_list();
      for (std::size_t i = 0; i < list.size(); ++i) {
        any = true;
        const Flow f = each([i] { return Value(static_cast<std::int64_t>(i)); }, list[i]);
        if (f == Flow::kError) return f;
        if (f == Flow::kBreak) break;
      }
    } else if (kind == Value::Kind::kMap) {
      for (const auto& [k, e] : v.as_map().fields()) {
        any = true;
        const Flow f = each([&k] { return Value(k); }, e);
        if (f == Flow::kError) return f;
        if (f == Flow::kBreak) break;
      }
    }
    PopVars(mark);
    if (!any) {
      const Flow f = Steps(alt, end, dot);
      PopVars(mark);
      return f;
    }
    return Flow::kNormal;
  }

  // Writes v escaped for its context straight into the output.
  void Emit(Esc esc, const Value& v) {
    switch (esc) {
      case Esc::kNone:
        AppendPrint(out_, v);
        return;
      case Esc::kHTMLText:
        if (v.kind() == Value::Kind::kHTML) {
          out_ += v.as_html();
          return;
        }
        [[fallthrough]];
      case Esc::kHTMLAttr:
        switch (v.kind()) {
          case Value::Kind::kString:
            AppendEscapedHTML(out_, v.as_string());
            return;
          case Value::Kind::kNull:
          case Value::Kind::kBool:
          case Value::Kind::kInt:
            // Nothing of "true", "false" or a decimal integer needs escaping.
            AppendPrint(out_, v);
            return;
          default:
            AppendEscapedHTML(out_, Print(v));
            return;
        }
      case Esc::kURLFilter:
      case Esc::kURLNormalize:
      case Esc::kURLQuery: {
        std::string printed;
        const std::string* text = &printed;
        if (v.kind() == Value::Kind::kString) {
          text = &v.as_string();
        } else {
          printed = Print(v);
        }
        if (esc == Esc::kURLFilter && UnsafeScheme(*text)) {
          out_ += "#zolmer-unsafe";
          return;
        }
        AppendMapped(out_, *text, esc == Esc::kURLQuery ? kURLPartBytes : kURLAttrBytes);
        return;
      }
      case Esc::kJSON:
        AppendScriptJSON(out_, v);
        return;
    }
  }

  // The pipeline's value without a copy where it is a field or literal the data or the template
  // already holds (the data does not change while a template runs); otherwise computed into
  // holder. When `stable`, a value a variable holds itself is copied into holder, as the
  // variables may change while the caller uses the value. Null on an error.
  const Value* PipeRef(const Pipeline& p, const Value& dot, Value& holder, bool stable) {
    if (p.decl.empty()) return CmdsRef(p, dot, holder, stable);
    auto v = Pipe(p, dot);
    if (!v) return FailRef(v.error());
    holder = std::move(*v);
    return &holder;
  }

  // PipeRef of the pipeline's commands, its declarations aside.
  const Value* CmdsRef(const Pipeline& p, const Value& dot, Value& holder, bool stable) {
    if (p.ref != nullptr) return Ref(*p.ref, dot, p.line, stable ? &holder : nullptr);
    auto v = Cmds(p, dot);
    if (!v) return FailRef(v.error());
    holder = std::move(*v);
    return &holder;
  }

  // Drops the variables declared after the first n.
  void PopVars(std::size_t n) {
    while (vars_.size() > n) vars_.pop_back();
  }

  Var* FindVar(std::string_view name) {
    for (std::size_t i = vars_.size(); i-- > scope_;) {
      if (SameText(vars_[i].name, name)) return &vars_[i];
    }
    return nullptr;
  }

  // The value an operand names, in place: the dot, a variable, a literal, or a field chain over
  // one of them. Missing fields of a map, and fields of null, read as null. A value reached
  // through a variable that holds its own is copied into copy_to when that is given. Null on an
  // error.
  const Value* Ref(const Arg& a, const Value& dot, int line, Value* copy_to = nullptr) {
    const Value* v = &dot;
    bool owned = false;
    switch (a.kind) {
      case Arg::kDot:
      case Arg::kField:
        break;
      case Arg::kLiteral:
        v = &a.literal;
        break;
      case Arg::kVar: {
        const Var* var = FindVar(a.name);
        if (var == nullptr)
          return FailRef(Error(line, "undefined variable " + base::Quote(a.name)));
        v = &var->get();
        owned = var->ref == nullptr;
        break;
      }
      default:
        return FailRef(Error(line, "internal: operand is not a reference"));
    }
    for (const auto& f : a.fields) {
      const Value::Kind k = v->kind();
      if (k == Value::Kind::kMap) {
        const Value* e = FindField(v->as_map(), f);
        v = e != nullptr ? e : &kNull;
      } else if (k != Value::Kind::kNull) {
        return NotAMap(f, *v, line);
      }
    }
    if (owned && copy_to != nullptr) {
      *copy_to = *v;
      return copy_to;
    }
    return v;
  }

  // Ref of the field f of dot, without the general walk.
  const Value* Field(const Value& dot, const FieldStep& f, int line) {
    if (dot.kind() == Value::Kind::kMap) {
      const Value* e = FindField(dot.as_map(), f);
      return e != nullptr ? e : &kNull;
    }
    if (dot.is_null()) return &dot;
    return NotAMap(f, dot, line);
  }

  // Out of line, so that the paths that find a field keep few registers and no stack.
  [[gnu::noinline, gnu::cold]] std::nullptr_t NotAMap(const FieldStep& f, const Value& v,
                                                      int line) {
    return FailRef(
        Error(line, fmt::format("can't evaluate field {} in type {}", f.name, v.KindName())));
  }

  // Ref for code that returns results.
  base::Result<const Value*> RefResult(const Arg& a, const Value& dot, int line) {
    const Value* v = Ref(a, dot, line);
    if (v == nullptr) return Failed();
    return v;
  }

  // An argument's value: in place where Ref finds it, else computed into holder.
  base::Result<const Value*> ArgRef(const Arg& a, const Value& dot, int line, Value& holder) {
    if (a.kind != Arg::kFunc && a.kind != Arg::kPipe) return RefResult(a, dot, line);
    auto r = Eval(a, dot, line);
    if (!r) return base::Fail(r.error());
    holder = std::move(*r);
    return &holder;
  }

  base::Result<Value> Pipe(const Pipeline& p, const Value& dot) {
    auto v = Cmds(p, dot);
    if (!v) return v;
    for (const auto& name : p.decl) {
      if (p.assign) {
        if (Var* var = FindVar(name)) var->Hold(*v);
      } else {
        vars_.emplace_back(name, *v);
      }
    }
    return v;
  }

  base::Result<Value> Cmds(const Pipeline& p, const Value& dot) {
    if (p.cmds.size() == 1) return Command1(p.cmds[0], dot, nullptr, p.line);
    Value v;
    bool have = false;
    for (const auto& c : p.cmds) {
      auto r = Command1(c, dot, have ? &v : nullptr, p.line);
      if (!r) return r;
      v = std::move(*r);
      have = true;
    }
    return v;
  }

  // final is the value of the stage before, passed as the last argument.
  base::Result<Value> Command1(const Command& c, const Value& dot, const Value* final, int line) {
    const Arg& first = c.args[0];
    if (first.kind == Arg::kFunc) {
      return Call(first, std::span<const Arg>(c.args).subspan(1), dot, final, line);
    }
    if (c.args.size() > 1 || final != nullptr) {
      return Error(line, "can't give argument to non-function");
    }
    return Eval(first, dot, line);
  }

  base::Result<Value> Call(const Arg& fn, std::span<const Arg> args, const Value& dot,
                           const Value* final, int line) {
    const std::string& name = fn.name;
    const std::size_t n = args.size() + (final ? 1 : 0);
    // and/or evaluate their arguments only as far as needed.
    if (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr) {
      if (n == 0)
        return Error(line, "wrong number of args for " + name + ": want at least 1 got 0");
      const bool want = fn.builtin == Builtin::kAnd;
      for (std::size_t i = 0; i < n; ++i) {
        Value holder;
        const Value* v = final;
        if (i < args.size()) {
          auto r = ArgRef(args[i], dot, line, holder);
          if (!r) return base::Fail(r.error());
          v = *r;
        }
        if (v->Truth() != want || i + 1 == n) return v == &holder ? std::move(holder) : *v;
      }
    }
    ArgRefs vals(n);
    for (const Arg& a : args) {
      if (a.kind == Arg::kFunc || a.kind == Arg::kPipe) {
        auto r = Eval(a, dot, line);
        if (!r) return r;
        vals.Own(std::move(*r));
      } else {
        auto r = RefResult(a, dot, line);
        if (!r) return base::Fail(r.error());
        vals.Point(*r);
      }
    }
    if (final) vals.Point(final);
    auto r =
        fn.func != nullptr ? WithArgs(vals, fn.func->value) : CallBuiltin(fn.builtin, name, vals);
    if (!r) r = Error(line, fmt::format("error calling {}: {}", name, r.error().message()));
    return r;
  }

  base::Result<Value> CallBuiltin(Builtin b, const std::string& name, const ArgRefs& a) {
    auto want = [&](std::size_t n) -> base::Result<void> {
      if (a.size() != n) {
        return base::Fail(fmt::format("wrong number of args: want {} got {}", n, a.size()));
      }
      return {};
    };
    switch (b) {
      case Builtin::kNot:
        if (auto e = want(1); !e) return base::Fail(e.error());
        return Value(!a[0].Truth());
      case Builtin::kLen:
        if (auto e = want(1); !e) return base::Fail(e.error());
        switch (a[0].kind()) {
          case Value::Kind::kString:
            return Value(static_cast<std::int64_t>(a[0].as_string().size()));
          case Value::Kind::kHTML:
            return Value(static_cast<std::int64_t>(a[0].as_html().size()));
          case Value::Kind::kList:
            return Value(static_cast<std::int64_t>(a[0].as_list().size()));
          case Value::Kind::kMap:
            return Value(static_cast<std::int64_t>(a[0].as_map().size()));
          default:
            return base::Fail(fmt::format("len of type {}", a[0].KindName()));
        }
      case Builtin::kIndex: {
        if (a.empty()) return base::Fail("wrong number of args: want at least 1 got 0");
        const Value* v = &a[0];
        for (std::size_t i = 1; i < a.size(); ++i) {
          if (v->kind() == Value::Kind::kList) {
            if (a[i].kind() != Value::Kind::kInt)
              return base::Fail("cannot index list with non-integer");
            const std::int64_t k = a[i].as_int();
            if (k < 0 || k >= static_cast<std::int64_t>(v->as_list().size())) {
              return base::Fail(fmt::format("index out of range: {}", k));
            }
            v = &v->as_list()[k];
          } else if (v->kind() == Value::Kind::kMap) {
            if (a[i].kind() != Value::Kind::kString)
              return base::Fail("cannot index map with non-string");
            const Value* e = v->as_map().Find(a[i].as_string());
            v = e ? e : &kNull;
          } else if (v->is_null()) {
            return base::Fail("index of untyped nil");
          } else {
            return base::Fail(fmt::format("can't index item of type {}", v->KindName()));
          }
        }
        return *v;
      }
      case Builtin::kEq: {
        if (a.size() < 2) return base::Fail("missing argument for comparison");
        for (std::size_t i = 1; i < a.size(); ++i) {
          auto e = Equal(a[0], a[i]);
          if (!e) return base::Fail(e.error());
          if (*e) return Value(true);
        }
        return Value(false);
      }
      case Builtin::kNe: {
        if (auto e = want(2); !e) return base::Fail(e.error());
        auto e = Equal(a[0], a[1]);
        if (!e) return base::Fail(e.error());
        return Value(!*e);
      }
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        if (auto e = want(2); !e) return base::Fail(e.error());
        auto c = Compare(a[0], a[1]);
        if (!c) return base::Fail(c.error());
        if (b == Builtin::kLt) return Value(*c < 0);
        if (b == Builtin::kLe) return Value(*c <= 0);
        if (b == Builtin::kGt) return Value(*c > 0);
        return Value(*c >= 0);
      }
      case Builtin::kPrint: {
        // Room for the texts up front, so that joining them allocates once (numbers and the
        // blanks between them may still grow it).
        std::size_t texts = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (a[i].kind() == Value::Kind::kString) texts += a[i].as_string().size();
        }
        std::string s;
        s.reserve(texts);
        for (std::size_t i = 0; i < a.size(); ++i) {
          // Operands are separated by a blank when neither side is a text.
          if (i > 0 && a[i].kind() != Value::Kind::kString &&
              a[i - 1].kind() != Value::Kind::kString) {
            s += ' ';
          }
          AppendPrint(s, a[i]);
        }
        return Value(std::move(s));
      }
      case Builtin::kAnd:
      case Builtin::kOr:
      case Builtin::kNone:
        break;
    }
    // Functions of the set were resolved when the template was parsed.
    return base::Fail(fmt::format("function {} not defined", base::Quote(name)));
  }

  base::Result<Value> Eval(const Arg& a, const Value& dot, int line) {
    Value v;
    switch (a.kind) {
      case Arg::kDot:
      case Arg::kField:
      case Arg::kVar:
      case Arg::kLiteral: {
        auto r = RefResult(a, dot, line);
        if (!r) return base::Fail(r.error());
        return **r;
      }
      case Arg::kFunc:
        return Call(a, {}, dot, nullptr, line);
      case Arg::kPipe: {
        auto r = Cmds(*a.pipe, dot);
        if (!r) return r;
        v = std::move(*r);
        break;
      }
    }
    for (const auto& f : a.fields) {
      if (v.is_null()) continue;
      if (v.kind() != Value::Kind::kMap) {
        return Error(line, fmt::format("can't evaluate field {} in type {}", f.name, v.KindName()));
      }
      const Value* e = FindField(v.as_map(), f);
      Value next = e ? *e : Value();
      v = std::move(next);
    }
    return v;
  }

  const Set::Impl& set_;
  std::string& out_;
  const Tree* tree_ = nullptr;
  int depth_ = 0;
  // The variables in scope: those of the template running now start at scope_.
  std::vector<Var> vars_;
  std::size_t scope_ = 0;
  // The error of the step that failed.
  std::optional<base::Error> err_;
};

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  AppendEscapedHTML(out, s);
  return out;
}

void AppendEscapedHTML(std::string& out, std::string_view s) {
  // Most values need no escaping at all, or in few places: find each byte that does and copy
  // the runs between them whole.
  std::size_t run = 0;
  while (true) {
    const std::size_t i = FirstMarkup(s, run);
    out.append(s.data() + run, i - run);
    if (i == s.size()) return;
    base::AppendHTMLEntity(out, s[i]);
    run = i + 1;
  }
}

std::string FilterURL(std::string_view s) {
  if (UnsafeScheme(s)) return "#zolmer-unsafe";
  return std::string(s);
}

std::string NormalizeURL(std::string_view s) {
  std::string out;
  AppendMapped(out, s, kURLBytes);
  return out;
}

std::string EscapeURLComponent(std::string_view s) {
  std::string out;
  AppendMapped(out, s, kURLPartBytes);
  return out;
}

Function Function::OfText(TextFunc text) {
  Function f;
  f.value = [text](std::span<const Value> args) -> base::Result<Value> {
    std::string s;
    if (auto r = text(args, s); !r) return base::Fail(r.error());
    return Value(std::move(s));
  };
  f.text = std::move(text);
  return f;
}

Set::Set(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Set::~Set() = default;

base::Result<std::unique_ptr<Set>> Set::Parse(Mode mode, FuncMap funcs,
                                              std::span<const Source> sources) {
  auto impl = std::make_unique<Impl>();
  impl->mode = mode;
  impl->funcs = std::move(funcs);
  for (const auto& src : sources) {
    Parser p(*impl, src.name, src.text);
    if (auto e = p.Run(); !e) return base::Fail(e.error());
  }
  for (auto& [name, tree] : impl->trees) {
    if (auto e = ResolveCalls(*impl, tree.root, name); !e) return base::Fail(e.error());
  }
  if (mode == Mode::kHTML) {
    Escaper esc(*impl);
    if (auto e = esc.Run(); !e) return base::Fail(e.error());
  }
  Folder(*impl).Run();
  for (auto& [name, tree] : impl->trees) Compile(tree.root, tree.ops);
  return std::unique_ptr<Set>(new Set(std::move(impl)));
}

bool Set::Has(std::string_view name) const { return impl_->trees.find(name) != impl_->trees.end(); }

base::Result<void> Set::Execute(std::string_view name, const Value& data, std::string& out) const {
  auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    return base::Fail(fmt::format("template: no template {} is defined", base::Quote(name)));
  }
  const Tree& tree = it->second;
  // One allocation for the whole page instead of a series of doublings, each copying the page
  // so far: room for a little more than the last execution made.
  const std::size_t start = out.size();
  const std::size_t last = tree.size_hint.load(std::memory_order_relaxed);
  out.reserve(start + last + last / 8);
  Exec ex(*impl_, out);
  auto r = ex.Run(tree, data);
  if (const std::size_t made = std::min(out.size() - start, kMaxSizeHint); r && made != last) {
    tree.size_hint.store(made, std::memory_order_relaxed);
  }
  return r;
}

}  // namespace zolmer::tmpl
