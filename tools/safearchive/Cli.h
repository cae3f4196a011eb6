// The command-line layer shared by every subcommand: exit codes, option
// parsing, the table of subcommands and the help texts.
#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tool {
struct Invocation;
}

namespace Cli {

// Exit codes, as documented in --help and the README.
enum ExitCode : int {
  ExitOk = 0,
  ExitError = 1,
  ExitUsage = 2,
  ExitAuthFailed = 3,
  ExitCancelled = 4,
  ExitPartial = 5,  // a tree command skipped items, or ignored their errors
};

// A malformed command line; main prints it with a pointer to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;       // long name without the dashes: "password-file"
  char shortName = 0;     // 'R' for -R, 0 for none
  std::string valueName;  // "FILE" for "--identity FILE"; empty for a flag
  bool repeatable = false;
  std::string help;       // one line for --help; empty: not listed
  bool TakesValue() const { return !valueName.empty(); }
};

// The options every command that opens an archive understands.
std::vector<OptionSpec> AuthOptions();
// The options every command understands (--verbose); CommandHelp lists them.
std::vector<OptionSpec> CommonOptions();
// --wait=SECONDS for the commands that open an archive another process may
// be using; its value, the default when not given.
OptionSpec WaitOption();
inline constexpr unsigned kDefaultWaitSeconds = 60;
// --overwrite=ask|all|skip for the commands that write targets.
OptionSpec OverwriteOption();

// The parsed command line of one subcommand. "--" ends the options; "-" alone
// is a positional argument. Values come as "--name=value" or "--name value".
class Options {
 public:
  explicit Options(std::vector<OptionSpec> specs) : specs_(std::move(specs)) {}
  void Parse(const std::vector<std::string>& args);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The last value given for name, or fallback.
  std::string Get(const std::string& name, const std::string& fallback = {}) const;
  std::vector<std::string> GetAll(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return positional_; }
  // Requires between min and max positional arguments (max < 0: no limit).
  void ExpectPositional(size_t min, long max) const;

 private:
  const OptionSpec* Find(const std::string& longName, char shortName) const;
  std::vector<OptionSpec> specs_;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positional_;
};

// The value of --wait (UsageError when it is no number), else the default.
unsigned WaitSeconds(const Options& options);

// One subcommand. Commands register themselves with a static Registration in
// the file that implements them; the table lists them in `order`.
struct Command {
  const char* name;
  int order;
  const char* synopsis;  // "ls ARCHIVE [INNER] [-R] [--json]"
  const char* summary;   // one line for the command list
  const char* details;   // paragraphs printed by "COMMAND --help" after the options
  std::vector<OptionSpec> options;
  int (*run)(Tool::Invocation& call);
};

class Registration {
 public:
  explicit Registration(const Command* command);
};

const std::vector<const Command*>& Commands();
const Command* FindCommand(const std::string& name);

// Help texts: the general one (command list, exit codes) and one per command.
std::string GeneralHelp();
// "safearchive 1.0.0 (git v1.0.0-3-gabcdef0)": the version the build was made from.
std::string VersionText();
std::string CommandHelp(const Command& command);

// Parses an unsigned decimal number or raises UsageError naming the option.
unsigned long ParseNumber(const std::string& text, const std::string& what);

}  // namespace Cli
