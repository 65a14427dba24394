/*
 * Parses command-line flags into variables owned by the caller and prints help for them. Each
 * typed registration stores the default in its target and wraps the target in a FlagValue, which
 * Var files under the flag's name. Parse copies the arguments and calls ParseOne until no flag is
 * left at the front; what then remains in args_ are the plain arguments. Errors are printed
 * together with the usage text as they arise, and Parse then returns them or ends the process,
 * depending on on_error_.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstdlib>

#include "base/quote.h"
#include "base/stdio.h"
#include "base/strconv.h"

namespace zolmer::base {
namespace {

const Error kParseError = Error::New("parse error");
const Error kRangeErr = Error::New("value out of range");

// Reduces a number parser's error to one of two short reasons, since ParseOne already puts the
// value and the flag's name in front.
Error NumberError(const Error& e) { return e.Is(kRangeError) ? kRangeErr : kParseError; }

// Like the other pointer-based values here, it writes straight to the caller's variable, which
// must therefore outlive the flag set.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  // Quotes make spaces and the ends of a text default visible in the help.
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    // The target is written only after parsing succeeds, so a bad value leaves it as it was; the
    // int and duration values do the same.
    auto v = ParseBool(text);
    if (!v) return Fail(kParseError);
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Tells ParseOne that the flag may stand alone and must not take the next argument as its value.
  bool IsBool() const override { return true; }
  // With no type name, the help shows just the flag unless its usage names a word in back quotes.
  std::string TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(std::int64_t* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseInt(text, 0, 64);
    if (!v) return Fail(NumberError(v.error()));
    *p_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  // Defaults compares the default with this text and leaves out "(default 0)".
  std::string ZeroText() const override { return "0"; }

 private:
  std::int64_t* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Result<void> Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return Fail(kParseError);
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  Duration* p_;
};

// Hands the text to a callback instead of storing it. An error from the callback supplies the
// reason in the printed message.
class FuncValue : public FlagValue {
 public:
  explicit FuncValue(std::function<Result<void>(std::string_view)> fn) : fn_(std::move(fn)) {}
  Result<void> Set(std::string_view text) override { return fn_(text); }
  std::string String() const override { return ""; }

 private:
  std::function<Result<void>(std::string_view)> fn_;
};

}  // namespace

const Error FlagSet::kHelp = Error::New("flag: help requested");

FlagSet::FlagSet(std::string name, OnError on_error)
    : name_(std::move(name)), on_error_(on_error) {}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  // The default's text is taken now because parsing later overwrites the target. This is why the
  // typed methods assign the default before they call Var.
  std::string def = value->String();
  // Registering a name again replaces the earlier flag.
  flags_[std::move(name)] = Flag{std::move(usage), std::move(value), std::move(def)};
}

void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  Var(std::make_unique<StringValue>(target), std::move(name), std::move(usage));
}

void FlagSet::SecretStringVar(std::string* target, std::string name, std::string def,
                              std::string usage) {
  // name is moved away in the next call, so a copy is kept to find the entry, which StringVar has
  // just added.
  const std::string key = name;
  StringVar(target, std::move(name), std::move(def), std::move(usage));
  flags_.find(key)->second.secret = true;
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Var(std::make_unique<BoolValue>(target), std::move(name), std::move(usage));
}

void FlagSet::IntVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  Var(std::make_unique<IntValue>(target), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(Duration* target, std::string name, Duration def, std::string usage) {
  *target = def;
  Var(std::make_unique<DurationValue>(target), std::move(name), std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Result<void>(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn)), std::move(name), std::move(usage));
}

// Tells a flag given on the command line from one left at its default, even if the value given
// equals the default.
bool FlagSet::IsSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

void FlagSet::Print(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    WriteStderr(text);
  }
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A word in back quotes in the usage names the value; otherwise the type does.
    std::string usage = flag.usage;
    std::string word = flag.value->TypeName();
    // Both quotes are needed; an unclosed one stays in the text. For "listen on `addr`" the word
    // becomes "addr" and the usage reads "listen on addr".
    if (const auto open = usage.find('`'); open != std::string::npos) {
      if (const auto close = usage.find('`', open + 1); close != std::string::npos) {
        word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + word + usage.substr(close + 1);
      }
    }
    if (!word.empty()) line += " " + word;
    // One-letter bool flags keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      // Further lines of the usage get the same indent as the first.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // A secret's default often comes from outside the program text, so the help says only that
    // there is one.
    if (flag.secret) {
      if (!flag.default_text.empty()) line += " (default set, not shown)";
    } else if (flag.default_text != flag.value->ZeroText()) {
      line += " (default ";
      line += flag.value->QuoteDefault() ? Quote(flag.default_text) : flag.default_text;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::Usage() {
  // A custom usage function replaces the whole text, heading and flag list included.
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  Print(Defaults());
}

// Prints the message and then the usage, and returns the same message as an error, so callers need
// not print it again.
Error FlagSet::Failf(std::string message) {
  Print(message + "\n");
  Usage();
  return Error::New(std::move(message));
}

// Handles at most one flag from the front of args_. It gives true when a flag was taken, false
// when the flags have ended, and an error otherwise.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A plain word or a lone "-" ends the flags and stays in args_; the "--" below also ends them
  // but is removed.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses forms such as "---x" and "-=x", where no name follows the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "-a=b=c" sets a to "b=c". "-a=" counts as having a value, an
  // empty one.
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the name is not registered, so a program can define its own -h or -help.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(kHelp);
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  FlagValue& v = *it->second.value;
  // A bool flag takes a value only through "=". In "-v false" the flag becomes true, and "false"
  // is left as the first plain argument, which ends the flags.
  if (v.IsBool()) {
    if (has_value) {
      if (auto r = v.Set(value); !r) {
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                          r.error().message()));
      }
    } else if (auto r = v.Set("true"); !r) {
      return Fail(Failf("invalid boolean flag " + name + ": " + r.error().message()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value "-5".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (auto r = v.Set(value); !r) {
      return Fail(Failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                        r.error().message()));
    }
  }
  // Recorded only after the value was accepted; a flag given twice is listed twice, and its later
  // value is set over the earlier one.
  set_.push_back(name);
  return true;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  while (true) {
    auto seen = ParseOne();
    // True means another flag may follow, false a normal end; anything else is an error that has
    // already been shown to the user.
    if (seen && *seen) continue;
    if (seen) return {};
    // Asking for help is a success, so it exits with 0; a bad command line exits with 2.
    if (on_error_ == OnError::kExit) std::exit(seen.error().Is(kHelp) ? 0 : 2);
    return Fail(seen.error());
  }
}

}  // namespace zolmer::base
