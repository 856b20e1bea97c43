/*
 * Derives the files that lie beside the JSON-RPC Unix socket from the text of its path, without
 * touching the file system. split_components is the shared step: it drops empty and "." pieces,
 * keeping a leading "." of a relative path, and records where each piece starts. path_parent and
 * pid_file_path cut the original text at those offsets, so its spelling, such as the "//" in
 * "/a//b/k.sock", survives. binrpc_socket_path and socket_link_path put their names into
 * socket_directory, which falls back to "." when the path has no parent.
 */
#include "bin/server/file_layout.hpp"

#include <vector>

#include <fmt/format.h>

#include "bin/config/settings.hpp"

namespace kelvarn::bin {

namespace {

// One component of a path, with where it starts in the text.
struct Component {
  std::string_view text;
  std::size_t offset = 0;
};

struct Components {
  bool absolute = false;
  std::vector<Component> parts;  // names, "..", and a leading "." of a relative path
};

Components split_components(std::string_view path) {
  Components out;
  out.absolute = path.starts_with('/');
  std::size_t pos = 0;
  // The loop also runs with pos equal to the size, so the final piece is taken; after it pos
  // becomes size+1 and the loop ends.
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view piece = path.substr(pos, end - pos);
    const bool leading = pos == 0;
    // A "." counts only as the first piece of a relative path, so "./k.sock" differs from "k.sock"
    // while "a/./b" equals "a/b".
    if (!piece.empty() && (piece != "." || (leading && !out.absolute))) {
      out.parts.push_back(Component{piece, pos});
    }
    pos = end + 1;
  }
  return out;
}

bool is_name(std::string_view component) {
  return component != "." && component != "..";
}

// The file name up to its last extension; ".x" is its own stem.
std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 leaves ".hidden" whole instead of giving it an empty stem.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  const auto components = split_components(path);
  if (components.parts.empty() || !is_name(components.parts.back().text)) return std::nullopt;
  return std::string(components.parts.back().text);
}

std::optional<std::string> path_parent(std::string_view path) {
  const auto components = split_components(path);
  if (components.parts.empty()) return std::nullopt;
  // Cutting at the last component's offset keeps the original separators: "a/b" gives "a/",
  // trimmed to "a"; "/b" gives "/", which the trim leaves because it stops at one character.
  std::string_view parent = path.substr(0, components.parts.back().offset);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  return std::string(parent);
}

std::string socket_directory(std::string_view socket_path) {
  // path_parent fails only for paths without components, such as "" and "/".
  return path_parent(socket_path).value_or(".");
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/')) return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

bool same_path(std::string_view a, std::string_view b) {
  const auto left = split_components(a);
  const auto right = split_components(b);
  // Only the absolute flag and the component texts count; ".." is not resolved, so "/s/../s/x"
  // differs from "/s/x".
  if (left.absolute != right.absolute || left.parts.size() != right.parts.size()) return false;
  for (std::size_t i = 0; i < left.parts.size(); ++i) {
    if (left.parts[i].text != right.parts[i].text) return false;
  }
  return true;
}

std::string binrpc_socket_path(std::string_view socket_path) {
  std::string stem = "kelvarn";
  if (const auto name = path_file_name(socket_path)) {
    const std::string_view candidate = stem_of(*name);
    if (is_valid_utf8(candidate)) stem = std::string(candidate);
  }
  return join_path(socket_directory(socket_path), fmt::format("{}.binrpc.sock", stem));
}

std::string pid_file_path(std::string_view socket_path) {
  const auto components = split_components(socket_path);
  // Without a file name there is no stem to cut, so the path comes back as it was.
  if (components.parts.empty() || !is_name(components.parts.back().text)) {
    return std::string(socket_path);
  }
  const Component& last = components.parts.back();
  const std::string_view stem = stem_of(last.text);
  // The text is kept up to the end of the stem, which drops the last extension and any trailing
  // slash: in "/tmp/a.b.sock" the name starts at 5 with stem "a.b", giving "/tmp/a.b".
  return fmt::format("{}.pid", socket_path.substr(0, last.offset + stem.size()));
}

std::string socket_link_path(std::string_view socket_path, std::string_view domain_word,
                             const std::optional<std::string>& family) {
  const std::string name = family ? fmt::format("{}-{}.sock", domain_word, *family)
                                  : fmt::format("{}.sock", domain_word);
  return join_path(socket_directory(socket_path), name);
}

}  // namespace kelvarn::bin
