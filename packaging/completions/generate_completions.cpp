// Writes tolva's shell completions (bash, zsh, fish) from the command tree the
// program itself builds, so they always list exactly its commands and flags.
//
//   generate_completions <output-dir>
//     writes <output-dir>/tolva.bash, <output-dir>/_tolva, <output-dir>/tolva.fish
//
// Flag values are completed where their set is known; each of those entries
// must name a flag that takes a value, or the build fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_families.h"
#include "cli/command.h"
#include "cli/command_view.h"
#include "cli/world.h"
#include "events/event_kinds.h"

namespace {

using tolva::CommandView;
using tolva::FlagView;

enum class ValueKind { kWords, kCommaList, kFiles };

struct ValueHint {
  std::string path;  // command path below the root: "agent wakeup"
  std::string flag;  // "--events"
  ValueKind kind;
  std::vector<std::string> words;
};

// Slot worktrees are tolva-slot-1, tolva-slot-2, ...; nine cover a workstation.
std::vector<std::string> slotNames() {
  std::vector<std::string> names;
  for (int n = 1; n <= 9; ++n) names.push_back("tolva-slot-" + std::to_string(n));
  return names;
}

// What a listener can receive: the relay's event kinds (from the kinds
// table) and the dispatcher's dispatch, stop and broadcast messages, sorted.
const std::vector<std::string> kEventTypes = [] {
  std::vector<std::string> names = {"broadcast", "dispatch", "stop"};
  for (const tolva::events::EventKindInfo& k : tolva::events::eventKinds()) names.emplace_back(k.name);
  std::sort(names.begin(), names.end());
  return names;
}();

std::vector<ValueHint> valueHints() {
  return {
      {"agent wakeup", "--slot", ValueKind::kWords, slotNames()},
      {"agent done", "--slot", ValueKind::kWords, slotNames()},
      {"agent opened-pr", "--slot", ValueKind::kWords, slotNames()},
      {"agent wakeup", "--events", ValueKind::kCommaList, kEventTypes},
      {"agent wakeup", "--log-file", ValueKind::kFiles, {}},
      {"dispatcher run", "--state-file", ValueKind::kFiles, {}},
      {"relay serve", "--state-file", ValueKind::kFiles, {}},
      {"relay serve", "--secret-file", ValueKind::kFiles, {}},
  };
}

struct Node {
  std::string path;  // "" for the root
  const CommandView* cmd;
};

void flatten(const CommandView& cmd, const std::string& path, std::vector<Node>& out) {
  out.push_back({path, &cmd});
  for (const CommandView& sub : cmd.subcommands) {
    flatten(sub, path.empty() ? sub.name : path + " " + sub.name, out);
  }
}

std::string join(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : sep) + w;
  return s;
}

// Names, flags and values go into the scripts unquoted: only plain words.
bool plainWord(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Text inside a single-quoted shell word (bash, zsh).
std::string shQuoted(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

// Text inside a single-quoted fish word.
std::string fishQuoted(const std::string& s) {
  return "'" + replaceAll(replaceAll(s, "\\", "\\\\"), "'", "\\'") + "'";
}

// A zsh function name for a command path.
std::string zshFunction(const std::string& path) {
  std::string name = "_tolva_cmd";
  for (char c : path) name += (c == ' ' || c == '-') ? '_' : c;
  return path.empty() ? name + "_root" : name;
}

class Generator {
 public:
  Generator(const CommandView& root, std::vector<ValueHint> hints) : hints_(std::move(hints)) {
    flatten(root, "", nodes_);
  }

  // Every name a plain word, every hint on an existing flag that takes a value.
  bool check(std::ostream& err) const {
    bool ok = true;
    std::set<std::string> functions;
    for (const Node& n : nodes_) {
      if (!plainWord(n.cmd->name)) {
        err << "generate_completions: command name " << n.cmd->name << " is not a plain word\n";
        ok = false;
      }
      if (!functions.insert(zshFunction(n.path)).second) {
        err << "generate_completions: two commands map to " << zshFunction(n.path) << "\n";
        ok = false;
      }
      for (const FlagView& f : n.cmd->flags) {
        if (!plainWord(f.name)) {
          err << "generate_completions: flag " << f.name << " is not a plain word\n";
          ok = false;
        }
      }
    }
    for (const ValueHint& h : hints_) {
      const FlagView* flag = findFlag(h.path, h.flag);
      if (flag == nullptr || !flag->takesValue) {
        err << "generate_completions: no flag " << h.flag << " taking a value on \"tolva " << h.path
            << "\"\n";
        ok = false;
      }
      for (const std::string& w : h.words) {
        if (!plainWord(w)) {
          err << "generate_completions: value " << w << " is not a plain word\n";
          ok = false;
        }
      }
    }
    return ok;
  }

  std::string bash() const {
    std::ostringstream o;
    o << "# bash completion for tolva.\n"
         "# Generated from tolva's command tree when it is built: do not edit.\n\n"
         "# _tolva_node PATH: sets _tolva_subs, _tolva_flags and _tolva_valued (the\n"
         "# flags that take a value) for the command at PATH (\"\" is tolva itself).\n"
         "_tolva_node() {\n"
         "  case \"$1\" in\n";
    for (const Node& n : nodes_) {
      std::vector<std::string> subs, flags, valued;
      for (const CommandView& s : n.cmd->subcommands) subs.push_back(s.name);
      for (const FlagView& f : n.cmd->flags) {
        flags.push_back(f.name);
        if (f.takesValue) valued.push_back(f.name);
      }
      o << "    " << shQuoted(n.path) << ")\n"
        << "      _tolva_subs=" << shQuoted(join(subs)) << "\n"
        << "      _tolva_flags=" << shQuoted(join(flags)) << "\n"
        << "      _tolva_valued=" << shQuoted(join(valued)) << " ;;\n";
    }
    o << "    *) _tolva_subs='' _tolva_flags='' _tolva_valued='' ;;\n"
         "  esac\n"
         "}\n\n"
         "# _tolva_hint PATH FLAG: sets _tolva_kind (words, list, files or empty) and\n"
         "# _tolva_words for the value of FLAG.\n"
         "_tolva_hint() {\n"
         "  _tolva_kind='' _tolva_words=''\n"
         "  case \"$1|$2\" in\n";
    for (const ValueHint& h : hints_) {
      o << "    " << shQuoted(h.path + "|" + h.flag) << ") _tolva_kind=" << bashKind(h.kind);
      if (!h.words.empty()) o << " _tolva_words=" << shQuoted(join(h.words));
      o << " ;;\n";
    }
    o << R"(  esac
}

_tolva() {
  local _tolva_subs _tolva_flags _tolva_valued _tolva_kind _tolva_words
  local -a words=()
  local w j cword=0 joined=0
  COMPREPLY=()
  # Put "--flag=value" back together where "=" is a word break.
  for ((j = 0; j < ${#COMP_WORDS[@]}; j++)); do
    w="${COMP_WORDS[j]}"
    if [[ $w == "=" && ${#words[@]} -gt 0 && ${words[${#words[@]}-1]} == --* &&
          ${words[${#words[@]}-1]} != *=* ]]; then
      words[${#words[@]}-1]+="="
      joined=1
    elif ((joined)); then
      words[${#words[@]}-1]+="$w"
      joined=0
    else
      words+=("$w")
    fi
    ((j == COMP_CWORD)) && cword=$((${#words[@]} - 1))
  done
  local cur="${words[cword]}" path='' skip=0 rest=0 i
  _tolva_node ''
  for ((i = 1; i < cword; i++)); do
    w="${words[i]}"
    if ((skip)); then skip=0; continue; fi
    ((rest)) && continue
    if [[ $w == -- ]]; then rest=1; continue; fi
    if [[ $w == -* ]]; then
      [[ $w != *=* && " $_tolva_valued " == *" $w "* ]] && skip=1
      continue
    fi
    if [[ " $_tolva_subs " == *" $w "* ]]; then
      path="${path:+$path }$w"
      _tolva_node "$path"
    elif [[ -n $_tolva_subs ]]; then
      return 0  # no such command: nothing to offer
    fi
  done
  ((rest)) && return 0

  local flag='' value='' prefix=''
  if ((skip)); then
    flag="${words[cword-1]}" value="$cur"
  elif [[ $cur == --*=* ]]; then
    flag="${cur%%=*}" value="${cur#*=}"
    [[ $COMP_WORDBREAKS == *=* ]] || prefix="$flag="
  fi
  if [[ -n $flag ]]; then
    _tolva_hint "$path" "$flag"
    case $_tolva_kind in
      words) COMPREPLY=($(compgen -P "$prefix" -W "$_tolva_words" -- "$value")) ;;
      list)
        local head=''
        [[ $value == *,* ]] && head="${value%,*},"
        COMPREPLY=($(compgen -P "$prefix$head" -W "$_tolva_words" -- "${value##*,}"))
        compopt -o nospace 2>/dev/null
        ;;
      files)
        COMPREPLY=($(compgen -f -- "$value"))
        compopt -o filenames 2>/dev/null
        ;;
    esac
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$_tolva_flags" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$_tolva_subs" -- "$cur"))
  fi
  return 0
}

complete -F _tolva tolva
)";
    return o.str();
  }

  std::string zsh() const {
    std::ostringstream o;
    o << "#compdef tolva\n"
         "# zsh completion for tolva.\n"
         "# Generated from tolva's command tree when it is built: do not edit.\n\n";
    for (const Node& n : nodes_) {
      const CommandView& c = *n.cmd;
      o << zshFunction(n.path) << "() {\n";
      if (!c.subcommands.empty()) {
        o << "  local curcontext=\"$curcontext\" state line\n"
             "  typeset -A opt_args\n"
             "  _arguments -C \\\n";
        for (const FlagView& f : c.flags) o << "    " << zshFlagSpec(n.path, f) << " \\\n";
        o << "    '1: :->command' \\\n"
             "    '*:: :->argument'\n"
             "  case $state in\n"
             "    command)\n"
             "      local -a commands\n"
             "      commands=(\n";
        for (const CommandView& s : c.subcommands) {
          o << "        " << shQuoted(s.name + ":" + s.shortHelp) << "\n";
        }
        o << "      )\n"
             "      _describe -t commands 'tolva command' commands\n"
             "      ;;\n"
             "    argument)\n"
             "      curcontext=\"${curcontext%:*:*}:tolva-$line[1]:\"\n"
             "      case $line[1] in\n";
        for (const CommandView& s : c.subcommands) {
          std::string sub = n.path.empty() ? s.name : n.path + " " + s.name;
          o << "        " << s.name << ") " << zshFunction(sub) << " ;;\n";
        }
        o << "      esac\n"
             "      ;;\n"
             "  esac\n";
      } else {
        o << "  _arguments \\\n";
        for (const FlagView& f : c.flags) o << "    " << zshFlagSpec(n.path, f) << " \\\n";
        std::string args = c.positionals.empty() ? "argument" : join(c.positionals);
        o << "    " << shQuoted("*:" + zshEscape(args) + ": ") << "\n";
      }
      o << "}\n\n";
    }
    o << "_tolva() {\n"
         "  " << zshFunction("") << " \"$@\"\n"
         "}\n\n"
         "if [ \"$funcstack[1]\" = \"_tolva\" ]; then\n"
         "  _tolva \"$@\"\n"
         "else\n"
         "  compdef _tolva tolva\n"
         "fi\n";
    return o.str();
  }

  std::string fish() const {
    std::ostringstream o;
    o << "# fish completion for tolva.\n"
         "# Generated from tolva's command tree when it is built: do not edit.\n\n"
         "function __tolva_subcommands --argument-names path\n"
         "    switch \"$path\"\n";
    for (const Node& n : nodes_) {
      if (n.cmd->subcommands.empty()) continue;
      std::vector<std::string> subs;
      for (const CommandView& s : n.cmd->subcommands) subs.push_back(s.name);
      o << "        case " << fishQuoted(n.path) << "\n"
        << "            printf '%s\\n' " << join(subs) << "\n";
    }
    o << "    end\n"
         "end\n\n"
         "function __tolva_valued_flags --argument-names path\n"
         "    switch \"$path\"\n";
    for (const Node& n : nodes_) {
      std::vector<std::string> valued;
      for (const FlagView& f : n.cmd->flags) {
        if (f.takesValue) valued.push_back(f.name);
      }
      if (valued.empty()) continue;
      o << "        case " << fishQuoted(n.path) << "\n"
        << "            printf '%s\\n' " << join(valued) << "\n";
    }
    o << R"(    end
end

# The command path of the words before the cursor: "", "agent", "agent wakeup".
function __tolva_command_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l path ''
    set -l skip 0
    for t in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        if test "$t" = '--'
            break
        end
        if string match -q -- '-*' "$t"
            if not string match -q -- '*=*' "$t"; and contains -- "$t" (__tolva_valued_flags "$path")
                set skip 1
            end
            continue
        end
        set -l subs (__tolva_subcommands "$path")
        if contains -- "$t" $subs
            set path (string trim -- "$path $t")
        else if test (count $subs) -gt 0
            # No such command: a path that no completion matches.
            printf '%s\n' '?'
            return
        end
    end
    printf '%s\n' "$path"
end

function __tolva_at --argument-names want
    test (__tolva_command_path) = "$want"
end

# Completes the last item of a comma-separated list.
function __tolva_comma_values
    set -l token (string replace -r -- '^--[^=]*=' '' (commandline -ct))
    set -l head (string replace -r -- '[^,]*$' '' "$token")
    for v in $argv
        printf '%s%s\n' "$head" "$v"
    end
end

complete -c tolva -f
)";
    for (const Node& n : nodes_) {
      std::string cond = "-n " + fishQuoted("__tolva_at " + fishQuoted(n.path));
      for (const CommandView& s : n.cmd->subcommands) {
        o << "complete -c tolva " << cond << " -a " << s.name << " -d " << fishQuoted(s.shortHelp)
          << "\n";
      }
      for (const FlagView& f : n.cmd->flags) {
        o << "complete -c tolva " << cond
          << (f.name.size() > 2 && f.name[1] == '-' ? " -l " + f.name.substr(2) : " -s " + f.name.substr(1));
        if (f.takesValue) {
          const ValueHint* h = findHint(n.path, f.name);
          if (h == nullptr) {
            o << " -x";
          } else if (h->kind == ValueKind::kFiles) {
            o << " -r -F";
          } else if (h->kind == ValueKind::kWords) {
            o << " -x -a " << fishQuoted(join(h->words));
          } else {
            o << " -x -a " << fishQuoted("(__tolva_comma_values " + join(h->words) + ")");
          }
        }
        o << " -d " << fishQuoted(f.help) << "\n";
      }
    }
    return o.str();
  }

 private:
  static const char* bashKind(ValueKind k) {
    switch (k) {
      case ValueKind::kWords:
        return "words";
      case ValueKind::kCommaList:
        return "list";
      case ValueKind::kFiles:
        return "files";
    }
    return "";
  }

  // Text inside an _arguments description ("[...]") or message.
  static std::string zshEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  std::string zshFlagSpec(const std::string& path, const FlagView& f) const {
    std::string argSpec = (f.repeatable ? "*" : "") + f.name;
    if (f.takesValue && f.name.rfind("--", 0) == 0) argSpec += "=";
    argSpec += "[" + zshEscape(f.help) + "]";
    if (f.takesValue) {
      const ValueHint* h = findHint(path, f.name);
      std::string what = f.name.substr(f.name.find_first_not_of('-'));
      if (h == nullptr) {
        argSpec += ":" + what + ": ";
      } else if (h->kind == ValueKind::kFiles) {
        argSpec += ":" + what + ":_files";
      } else if (h->kind == ValueKind::kWords) {
        argSpec += ":" + what + ":(" + join(h->words) + ")";
      } else {
        argSpec += ":" + what + ":_sequence compadd - " + join(h->words);
      }
    }
    return shQuoted(argSpec);
  }

  const FlagView* findFlag(const std::string& path, const std::string& name) const {
    for (const Node& n : nodes_) {
      if (n.path != path) continue;
      for (const FlagView& f : n.cmd->flags) {
        if (f.name == name) return &f;
      }
    }
    return nullptr;
  }

  const ValueHint* findHint(const std::string& path, const std::string& flag) const {
    for (const ValueHint& h : hints_) {
      if (h.path == path && h.flag == flag) return &h;
    }
    return nullptr;
  }

  std::vector<ValueHint> hints_;
  std::vector<Node> nodes_;
};

// Writes through a temporary file so a failed run never leaves half a script.
bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "generate_completions: writing " << tmp.string() << " failed\n";
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::cerr << "generate_completions: renaming " << tmp.string() << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: generate_completions <output-dir>\n";
    return 2;
  }
  // The tree is only described, never run: the actions' world stays empty.
  tolva::World world;
  auto root = tolva::makeRootCommand();
  tolva::attachAllCommands(*root, world);
  CommandView view = tolva::describeCommand(*root);

  Generator gen(view, valueHints());
  if (!gen.check(std::cerr)) return 1;

  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "generate_completions: creating " << dir.string() << ": " << ec.message() << "\n";
    return 1;
  }
  bool ok = writeFile(dir / "tolva.bash", gen.bash()) && writeFile(dir / "_tolva", gen.zsh()) &&
            writeFile(dir / "tolva.fish", gen.fish());
  return ok ? 0 : 1;
}
