#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zolmer::base {

// The value behind one flag. Set parses a command-line text; String gives the current value as
// text (the default shown in the listing is String() at definition time).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Bool flags need no value: "-v" means "-v=true".
  virtual bool IsBool() const { return false; }
  // The word after the flag name in the listing ("string", "int", "duration", "value"; empty for
  // bool flags), unless the usage names one in back quotes.
  virtual std::string TypeName() const { return "value"; }
  // The text of this type's zero value: a default equal to it is not shown in the listing.
  virtual std::string ZeroText() const { return ""; }
  // Whether the listing shows the default in quotes.
  virtual bool QuoteDefault() const { return false; }
};

// FlagSet parses a command's flags: "-name", "--name", "-name=value" and "-name value" (bool flags
// only take the "=" form); parsing stops at the first argument that is not a flag, and "--" ends
// the flags. An undefined "-h" or "-help" is a help request. On an error the message and the
// listing go to the output, then the set either returns the error or ends the process (status 0
// for a help request, 2 otherwise).
class FlagSet {
 public:
  enum class OnError { kReturn, kExit };

  FlagSet(std::string name, OnError on_error);

  // Flag definitions bind to caller-owned storage, which receives the default at once.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  // A text flag holding a secret (a token, a password, a URL with credentials), typically with a
  // default from the environment: the listing says whether a default is set, never what it is.
  void SecretStringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);
  void IntVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void DurationVar(Duration* target, std::string name, Duration def, std::string usage);
  // A flag whose every occurrence calls fn with its text; fn's error is the flag's error.
  void Func(std::string name, std::string usage, std::function<Result<void>(std::string_view)> fn);
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  Result<void> Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // The listing of every flag in name order, one entry per flag:
  // "  -name type\n    \tusage (default x)\n"; a secret flag with a default shows
  // "(default set, not shown)" in its place.
  std::string Defaults() const;

  // Where messages and the listing go (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }
  // Replaces the text printed on errors and help requests ("Usage of <name>:\n" and the listing).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Print(std::string_view text) const;
  const std::string& name() const { return name_; }

  // Returned for a help request.
  static const Error kHelp;

 private:
  struct Flag {
    std::string usage;
    std::unique_ptr<FlagValue> value;
    std::string default_text;
    bool secret = false;
  };

  // Parses the next argument: true when it was a flag.
  Result<bool> ParseOne();
  Error Failf(std::string message);
  void Usage();

  std::string name_;
  OnError on_error_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> set_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
};

}  // namespace zolmer::base
