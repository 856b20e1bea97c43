#pragma once
// Where the service's files lie beside its JSON-RPC Unix socket: the
// binary-RPC socket, the pid file and the two socket links. Paths are handled
// as text, component by component: "a//b" and "a/./b" name the same path as
// "a/b", a trailing "/" is ignored, and a leading "./" is kept.

#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::bin {

// The last component of `path` when it is a name (not "/", ".", ".." or empty).
std::optional<std::string> path_file_name(std::string_view path);

// `path` without its last component ("a/b" gives "a", "b" gives "", "/b"
// gives "/"); nothing for "/", "" and other paths without a component.
std::optional<std::string> path_parent(std::string_view path);

// The directory that holds the socket: its parent, or "." when it has none.
std::string socket_directory(std::string_view socket_path);

// `dir` joined with `name` ("" and "x" give "x").
std::string join_path(std::string_view dir, std::string_view name);

// Whether both texts name the same path, compared component by component.
bool same_path(std::string_view a, std::string_view b);

// "{stem}.binrpc.sock" in the socket's parent directory ("." without one):
// the stem is the file name without its last extension (".x" and ".." are
// their own stems); "kelvarn" when there is no file name or the stem is not
// UTF-8. "/tmp/x" gives "/tmp/x.binrpc.sock".
std::string binrpc_socket_path(std::string_view socket_path);

// The socket path with its last extension replaced by "pid" ("kelvarn.sock"
// gives "kelvarn.pid", "/tmp/x" gives "/tmp/x.pid"); unchanged when it has no
// file name.
std::string pid_file_path(std::string_view socket_path);

// "{word}-{family}.sock", or "{word}.sock" without a family, in the socket
// directory.
std::string socket_link_path(std::string_view socket_path, std::string_view domain_word,
                             const std::optional<std::string>& family);

}  // namespace kelvarn::bin
