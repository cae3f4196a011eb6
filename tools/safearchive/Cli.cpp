/*
 * Parses a subcommand's arguments against its OptionSpec list into per-name value lists and
 * positional arguments. It also keeps the table of subcommands, which static Registration objects
 * fill in `order`, and renders the general and per-command help texts. Options::Parse must run
 * before Has, Get, GetAll, Positional or ExpectPositional return anything. Every usage failure is
 * raised as UsageError with a message from Tool::Say. ParseNumber and WaitSeconds turn option
 * values into numbers and check their range.
 */
#include "tools/safearchive/Cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tools/safearchive/Output.h"

namespace Cli {

std::vector<OptionSpec> AuthOptions() {
  return {
      {"password-file", 0, "FILE", false, "read the password from the first line of FILE"},
      {"password-fd", 0, "N", false, "read the password from the first line of descriptor N"},
      {"identity", 'i', "FILE", false, "open with the private key in FILE (made by keygen)"},
      {"passphrase-file", 0, "FILE", false,
       "answer the user check of your own key with the first line of FILE"},
      {"passphrase-fd", 0, "N", false,
       "answer the user check of your own key with the first line of descriptor N"},
      WaitOption(),
      {"service", 0, "", false,
       "use safearchived (started when it does not run); the archive stays open there"},
      {"no-service", 0, "", false, "work in this process alone, even where safearchived runs"},
  };
}

std::vector<OptionSpec> CommonOptions() {
  return {{"verbose", 0, "", false,
           "show the internal causes of errors too"}};
}

OptionSpec WaitOption() {
  return {"wait", 0, "SECONDS", false,
          "wait for an archive in use (default 60; 0: fail at once)"};
}

// Without --wait the default of 60 applies; --wait=0 passes through as 0.
unsigned WaitSeconds(const Options& options) {
  if (!options.Has("wait")) return kDefaultWaitSeconds;
  const unsigned long seconds = ParseNumber(options.Get("wait"), "--wait");
  // A day is as long as anybody waits at a terminal; more is surely a typo.
  if (seconds > 86400) throw UsageError(Tool::Say(Msg::Id::ToolWaitTooLong));
  return static_cast<unsigned>(seconds);
}

OptionSpec OverwriteOption() {
  return {"overwrite", 0, "MODE", false,
          "ask|all|skip: what to do where a target exists (default: ask on a terminal, "
          "else fail)"};
}

// The first spec matching either name wins; an empty long name or a zero short name never matches,
// so each caller can search by just one of them.
const OptionSpec* Options::Find(const std::string& longName, char shortName) const {
  for (const auto& s : specs_) {
    if ((!longName.empty() && s.name == longName) || (shortName != 0 && s.shortName == shortName))
      return &s;
  }
  return nullptr;
}

// An argument that is "-" or does not start with a dash is positional, as is everything after
// "--". An option that needs a value may consume the next argument, which advances i.
void Options::Parse(const std::vector<std::string>& args) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::vector<std::pair<const OptionSpec*, std::string>> found;  // spec, inline value
    bool hasInline = false;
    if (a[1] == '-') {
      std::string name = a.substr(2), value;
      // Only the first '=' splits: "--password-file=a=b" gives the value "a=b", and "--cipher="
      // gives an empty inline value.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasInline = true;
      }
      const OptionSpec* spec = Find(name, 0);
      if (!spec) throw UsageError(Tool::Say(Msg::Id::ToolUnknownLongOption, {Tool::Arg(name)}));
      found.emplace_back(spec, value);
    } else {
      // Short options may be bundled ("-pR"); one taking a value ends the bundle.
      for (size_t k = 1; k < a.size(); ++k) {
        const OptionSpec* spec = Find({}, a[k]);
        if (!spec) throw UsageError(Tool::Say(Msg::Id::ToolUnknownShortOption, {Tool::Arg(std::string(1, a[k]))}));
        // A value option followed by more letters takes them as its value, so "-ifile" gives i the
        // value "file"; as the last letter of a bundle it takes the next argument instead.
        if (spec->TakesValue() && k + 1 < a.size()) {
          found.emplace_back(spec, a.substr(k + 1));
          hasInline = true;
          break;
        }
        found.emplace_back(spec, std::string());
      }
    }
    for (auto& [spec, value] : found) {
      // hasInline covers the whole argument: in "-Rifoo", R gets an empty value and i gets "foo",
      // and no following argument is consumed.
      if (spec->TakesValue() && !hasInline) {
        if (i + 1 >= args.size()) throw UsageError(Tool::Say(Msg::Id::ToolOptionNeedsValue, {Tool::Arg(spec->name)}));
        value = args[++i];
      } else if (!spec->TakesValue() && hasInline && found.size() == 1 && a[1] == '-') {
        throw UsageError(Tool::Say(Msg::Id::ToolOptionTakesNoValue, {Tool::Arg(spec->name)}));
      }
      // Flags store an empty string each time they appear, so Has sees them and repeating them is
      // allowed; a second value for a non-repeatable value option is a usage error.
      auto& slot = values_[spec->name];
      if (!slot.empty() && !spec->repeatable && spec->TakesValue())
        throw UsageError(Tool::Say(Msg::Id::ToolOptionRepeated, {Tool::Arg(spec->name)}));
      slot.push_back(value);
    }
  }
}

std::string Options::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  // A flag's stored value is empty, so Get on a flag returns the empty string, not the fallback;
  // use Has to tell whether it was given.
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Options::GetAll(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

void Options::ExpectPositional(size_t min, long max) const {
  if (positional_.size() < min) throw UsageError(Tool::Say(Msg::Id::ToolMissingArguments));
  // The argument named is the first surplus one: with max 1 and three positionals it is
  // positional_[1].
  if (max >= 0 && positional_.size() > static_cast<size_t>(max))
    throw UsageError(Tool::Say(Msg::Id::ToolUnexpectedArgument,
                                {Tool::Arg(positional_[static_cast<size_t>(max)])}));
}

namespace {
// A function-local static is built on its first call, so it exists whenever a Registration
// constructor runs during any other file's static initialization, whatever the file order.
std::vector<const Command*>& Table() {
  static std::vector<const Command*> table;
  return table;
}
}  // namespace

Registration::Registration(const Command* command) {
  auto& t = Table();
  // upper_bound inserts after every command of equal order, so ties keep the order in which the
  // registrations ran.
  t.insert(std::upper_bound(t.begin(), t.end(), command,
                            [](const Command* a, const Command* b) { return a->order < b->order; }),
           command);
}

const std::vector<const Command*>& Commands() { return Table(); }

// This is a linear search by exact name; it returns nullptr when no command matches.
const Command* FindCommand(const std::string& name) {
  for (const Command* c : Table())
    if (name == c->name) return c;
  return nullptr;
}

namespace {
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  error (its texts are printed to stderr, the internal causes too with\n"
    "     --verbose; for check: some entry cannot be read)\n"
    "  2  usage error\n"
    "  3  authentication failed (wrong password or key, or none given)\n"
    "  4  cancelled (by the user at a question, with Ctrl-C or by SIGTERM)\n"
    "  5  done, but some items were skipped or failed and were ignored (commands on\n"
    "     whole folders: add, extract, rm -r, mv, cp)\n";
}  // namespace

std::string GeneralHelp() {
  std::string s =
      "Usage: safearchive COMMAND [OPTIONS] [ARGS]\n"
      "\n"
      "Keeps files and folders inside one encrypted archive file.\n"
      "\n"
      "Commands:\n";
  for (const Command* c : Table()) {
    std::string name = c->name;
    // Pads each name to at least 10 columns and always two spaces past its end: "ls" becomes 10
    // wide and a 9-letter name 11, so summaries align for names of up to 8 characters.
    name.resize(std::max<size_t>(name.size() + 2, 10), ' ');
    s += "  " + name + c->summary + "\n";
  }
  s +=
      "\n"
      "Run 'safearchive COMMAND --help' for the options of one command.\n"
      "\n"
      "Options before COMMAND:\n"
      "  -V, --version             print the version and exit\n"
      "  --verbose                 show the internal causes of an error too\n"
      "  -h, --help                show this help\n"
      "\n"
      "Paths inside an archive use '/' or '\\' between their parts; the root is '/' or empty.\n"
      "Commands that open an archive authenticate with --password-file FILE, --password-fd N,\n"
      "--identity FILE, or a password typed at the terminal. A password is never taken from\n"
      "the command line. A command that finds its archive in use by another process\n"
      "waits for it, up to --wait=SECONDS (default 60).\n"
      "\n"
      "Environment: SAFEARCHIVE_DEBUG=1 shows the internal causes of errors (as --verbose);\n"
      "SA_MODULE names the module library to load instead of the installed one.\n"
      "\n";
  s += kExitCodes;
  return s;
}

std::string CommandHelp(const Command& c) {
  std::string s = std::string("Usage: safearchive ") + c.synopsis + "\n\n" + c.summary + "\n";
  bool any = false;
  for (const auto& o : c.options) {
    // Options with empty help are still parsed but not listed; the "Options:" heading appears only
    // once a listed option is found.
    if (o.help.empty()) continue;
    if (!any) s += "\nOptions:\n";
    any = true;
    std::string left = "  ";
    if (o.shortName) left += std::string("-") + o.shortName + ", ";
    left += "--" + o.name;
    if (o.TakesValue()) left += " " + o.valueName;
    // The help column starts at 28; a left part of 28 or more characters moves the help text to
    // the next line, indented to column 28.
    if (left.size() < 28) left.resize(28, ' ');
    else left += "\n" + std::string(28, ' ');
    s += left + o.help + "\n";
  }
  // Common options are always appended, without the short-name, value or wrapping handling used
  // above.
  for (const auto& o : CommonOptions()) {
    std::string left = "  --" + o.name;
    left.resize(28, ' ');
    s += left + o.help + "\n";
  }
  s += "  -h, --help                show this help\n";
  // details may be null or empty; either way no extra paragraph is added.
  if (c.details && *c.details) s += std::string("\n") + c.details;
  s += std::string("\n") + kExitCodes;
  return s;
}

unsigned long ParseNumber(const std::string& text, const std::string& what) {
  // The digit check rejects what strtoul would otherwise accept: leading blanks, a sign (strtoul
  // negates "-1" into a huge value) and trailing text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(Tool::Say(Msg::Id::ToolNotANumber, {Tool::Arg(what), Tool::Arg(text)}));
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  // ERANGE means the digits exceed ULONG_MAX; errno is cleared first so that a stale value cannot
  // trigger this.
  if (errno == ERANGE) throw UsageError(Tool::Say(Msg::Id::ToolOutOfRange, {Tool::Arg(what)}));
  return v;
}

}  // namespace Cli
