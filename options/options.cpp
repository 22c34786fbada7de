#include "options/options.hpp"

#include <algorithm>
#include <stdexcept>

namespace filecode::options {

namespace {

ParseResult failure(std::string message) {
  return {ParseStatus::error, std::move(message)};
}

bool is_help_name(std::string_view name) {
  return name == "help" || name == "h";
}

}  // namespace

void OptionSet::add_text(std::string name, std::string help) {
  options_.push_back(Option{std::move(name), std::move(help), {}});
}

OptionSet::Option* OptionSet::find(std::string_view name) {
  const auto it = std::find_if(options_.begin(), options_.end(),
                               [&](const Option& o) { return o.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

const std::string& OptionSet::value(std::string_view name) const {
  const auto it = std::find_if(options_.begin(), options_.end(),
                               [&](const Option& o) { return o.name == name; });
  if (it == options_.end()) {
    throw std::logic_error("option was never declared");
  }
  return it->value;
}

ParseResult OptionSet::parse(std::span<const std::string> arguments) {
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    if (argument.size() < 2 || argument[0] != '-') {
      break;  // the first plain argument (or a lone dash) ends the options
    }
    ++next;
    if (argument == "--") {
      break;
    }

    std::string_view name(argument);
    name.remove_prefix(name[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + argument);
    }

    std::string_view inline_value;
    bool has_inline_value = false;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_inline_value = true;
    }

    Option* option = find(name);
    if (option == nullptr) {
      if (is_help_name(name)) {
        return {ParseStatus::help, {}};
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (has_inline_value) {
      option->value = inline_value;
    } else if (next < arguments.size()) {
      option->value = arguments[next++];  // taken whole, even if it starts with a dash
    } else {
      return failure("flag needs an argument: -" + std::string(name));
    }
  }
  return {};
}

std::string OptionSet::usage(std::string_view invocation) const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& o : options_) {
    sorted.push_back(&o);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string text = "Usage of ";
  text += invocation;
  text += ":\n";
  for (const Option* o : sorted) {
    text += "  -";
    text += o->name;
    text += " string\n    \t";
    text += o->help;
    text += '\n';
  }
  return text;
}

}  // namespace filecode::options
