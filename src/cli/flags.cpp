#include "cli/flags.h"

#include <optional>

#include "support/integer_parse.h"

namespace tolva {
namespace {

// Integer values: a sign, and a base prefix or a leading 0 for octal.
constexpr IntegerSyntax kFlagIntegers{"+-", true, false};

}  // namespace

CLI::Option* addStringFlag(CLI::App* cmd, const std::string& name, std::string& value,
                           const std::string& help) {
  return cmd->add_option("--" + name, value, help)
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* addIntFlag(CLI::App* cmd, const std::string& name, int64_t& value,
                        const std::string& help) {
  // CLI11 clamps out-of-range integers silently and knows no 0b/0o prefixes:
  // parse strictly here and hand CLI11 the decimal text.
  return cmd
      ->add_option("--" + name, value, help)
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->transform(CLI::Validator(
          [](std::string& s) -> std::string {
            auto number = parseInteger(s, kFlagIntegers);
            if (!number) return "invalid integer " + s;  // also beyond 64 bits
            std::optional<int64_t> value = toInt64(*number);
            if (!value) return "value out of range " + s;
            s = std::to_string(*value);
            return {};
          },
          "INT", "int64"));
}

CLI::Option* addSwitch(CLI::App* cmd, const std::string& name, bool& value,
                       const std::string& help) {
  return cmd->add_flag("--" + name, value, help);
}

CLI::Option* addStringListFlag(CLI::App* cmd, const std::string& name,
                               std::vector<std::string>& values, const std::string& help) {
  return cmd->add_option("--" + name, values, help)->allow_extra_args(false)->take_all()
      ->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace tolva
