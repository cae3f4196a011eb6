// safearchive: the command-line host of the archive service. It loads
// libsafearchive.so through its exported lists and reaches every object
// through the module's factories.
#include <malloc.h>
#include <signal.h>

#include <clocale>

#include <cstdio>
#include <string>
#include <vector>

#include "durev/Error.h"
#include "tools/safearchive/Cli.h"
#include "tools/safearchive/Output.h"
#include "tools/safearchive/Session.h"

namespace {

int Usage(const std::string& message, const char* command) {
  std::fprintf(stderr, "safearchive: %s\n", message.c_str());
  const std::string invoked = command ? std::string("safearchive ") + command + " " : "safearchive ";
  std::fprintf(stderr, "%s\n", Tool::Say(Msg::Id::ToolRunHelp, {Tool::Arg(invoked)}).c_str());
  return Cli::ExitUsage;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

int Run(const Cli::Command& command, const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(Cli::CommandHelp(command).c_str(), stdout);
    return Cli::ExitOk;
  }
  std::vector<Cli::OptionSpec> specs = command.options;
  for (auto& common : Cli::CommonOptions()) specs.push_back(std::move(common));
  Cli::Options options(std::move(specs));
  try {
    options.Parse(args);
  } catch (const Cli::UsageError& e) {
    return Usage(e.what(), command.name);
  }
  if (options.Has("verbose")) Tool::SetVerbose(true);
  Tool::Invocation call(command, std::move(options));
  try {
    return command.run(call);
  } catch (const Cli::UsageError& e) {
    return Usage(e.what(), command.name);
  } catch (const Error& e) {
    if (e.HasCode(ErrorCode::Cancelled)) {
      Tool::Note(Tool::Say(Msg::Id::ToolCancelled));
    } else {
      Tool::PrintError(e);
    }
    return Tool::ExitCodeFor(e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Copies move data in pieces of about 1 MiB that are freed as soon as they
  // are written. Keep such memory in the heap for the next piece instead of
  // handing it back to the system and faulting fresh pages in for every piece.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // The system's own error texts (strerror) in the user's language, in the
  // character set of the terminal. Only these two categories: numbers, times
  // and sorting stay "C", since sizes, dates and JSON are read by programs.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  // A reader that goes away (`cat ... | head`) shows as a failed write, which
  // ends the command with an error instead of killing it half-way.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(Cli::GeneralHelp().c_str(), stderr);
    return Cli::ExitUsage;
  }
  // Options of the tool itself come before the command.
  while (!args.empty() && (args.front() == "--verbose" || args.front() == "--version" ||
                           args.front() == "-V")) {
    if (args.front() != "--verbose") {
      std::fputs(Cli::VersionText().c_str(), stdout);
      return Cli::ExitOk;
    }
    Tool::SetVerbose(true);
    args.erase(args.begin());
  }
  if (args.empty()) {
    std::fputs(Cli::GeneralHelp().c_str(), stderr);
    return Cli::ExitUsage;
  }
  const std::string name = args.front();
  args.erase(args.begin());
  if (name == "-h" || name == "--help" || name == "help") {
    if (!args.empty()) {
      if (const Cli::Command* c = Cli::FindCommand(args.front())) {
        std::fputs(Cli::CommandHelp(*c).c_str(), stdout);
        return Cli::ExitOk;
      }
    }
    std::fputs(Cli::GeneralHelp().c_str(), stdout);
    return Cli::ExitOk;
  }
  const Cli::Command* command = Cli::FindCommand(name);
  if (!command) return Usage(Tool::Say(Msg::Id::ToolUnknownCommand, {Tool::Arg(name)}), nullptr);
  return Run(*command, args);
}
