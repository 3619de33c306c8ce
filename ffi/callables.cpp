#include "callables.h"

#include <algorithm>

#include <fmt/format.h>

namespace ffi {
namespace {

using P = std::string_view;

constexpr P no_params[] = {P{}};  // never read: spans below take zero elements
constexpr P create_tap_params[] = {"name", "owner_uid"};
constexpr P name_params[] = {"name"};
constexpr P add_addr_params[] = {"name", "ip", "prefix_len"};
constexpr P configure_tap_params[] = {"name", "host_ip", "prefix_len"};
constexpr P prepare_tap_params[] = {"name", "owner_uid", "host_ip", "prefix_len", "route_localnet"};
constexpr P add_route_params[] = {"dest", "prefix_len", "dev"};
constexpr P write_sysctl_params[] = {"key", "value"};
constexpr P copy_params[] = {"source", "target"};
constexpr P decompress_params[] = {"source", "target", "chunk_size"};
constexpr P request_params[] = {"socket_path", "method", "path", "body_json", "timeout"};
constexpr P wait_socket_params[] = {"socket_path", "timeout"};
constexpr P new_params[] = {"socket_path"};
constexpr P connect_params[] = {"timeout", "read_timeout"};
constexpr P execute_params[] = {"command", "arguments_json"};
constexpr P snapshot_params[] = {"job_id", "tag", "vmstate", "devices"};
constexpr P snapshot_delete_params[] = {"job_id", "tag", "devices"};
constexpr P blockdev_params[] = {"device", "name"};
constexpr P job_id_params[] = {"job_id"};
constexpr P wait_job_params[] = {"job_id", "timeout", "poll_interval"};

template <std::size_t N>
constexpr std::span<const P> all(const P (&params)[N]) {
  return {params, N};
}
constexpr std::span<const P> none{no_params, 0};

constexpr const char* qmp = qmp_client_class_name;

}  // namespace

constexpr std::array<Callable, callable_count> callables = {{
    {"has_native_networking", Kind::noargs,
     "has_native_networking()\n--\n\nReturn whether native Linux networking helpers are available.", none, 0,
     nullptr},
    {"has_native_qmp", Kind::noargs,
     "has_native_qmp()\n--\n\nReturn whether the native QMP client is available.", none, 0, nullptr},
    {"has_native_disk_io", Kind::noargs,
     "has_native_disk_io()\n--\n\nReturn whether native host disk/image helpers are available.", none, 0,
     nullptr},
    {"has_native_firecracker_api", Kind::noargs,
     "has_native_firecracker_api()\n--\n\nReturn whether the Firecracker API client is available.", none, 0,
     nullptr},
    {"create_tap", Kind::fast, "create_tap(name, owner_uid)\n--\n\n", all(create_tap_params), 2, nullptr},
    {"delete_tap", Kind::fast, "delete_tap(name)\n--\n\n", all(name_params), 1, nullptr},
    {"set_link_up", Kind::fast, "set_link_up(name)\n--\n\n", all(name_params), 1, nullptr},
    {"flush_addrs", Kind::fast, "flush_addrs(name)\n--\n\n", all(name_params), 1, nullptr},
    {"add_addr", Kind::fast, "add_addr(name, ip, prefix_len)\n--\n\n", all(add_addr_params), 3, nullptr},
    {"configure_tap", Kind::fast, "configure_tap(name, host_ip, prefix_len)\n--\n\n",
     all(configure_tap_params), 3, nullptr},
    {"prepare_tap", Kind::fast,
     "prepare_tap(name, owner_uid, host_ip, prefix_len, route_localnet=True)\n--\n\n",
     all(prepare_tap_params), 4, nullptr},
    {"add_route", Kind::fast, "add_route(dest, prefix_len, dev)\n--\n\n", all(add_route_params), 3, nullptr},
    {"get_default_interface", Kind::noargs, "get_default_interface()\n--\n\n", none, 0, nullptr},
    {"write_sysctl", Kind::fast, "write_sysctl(key, value)\n--\n\n", all(write_sysctl_params), 2, nullptr},
    {"clone_or_sparse_copy", Kind::fast, "clone_or_sparse_copy(source, target)\n--\n\n", all(copy_params), 2,
     nullptr},
    {"decompress_zstd_sparse", Kind::fast,
     "decompress_zstd_sparse(source, target, chunk_size=1048576)\n--\n\n", all(decompress_params), 2,
     nullptr},
    {"firecracker_request", Kind::fast,
     "firecracker_request(socket_path, method, path, body_json, timeout)\n--\n\n", all(request_params), 5,
     nullptr},
    {"firecracker_wait_for_socket", Kind::fast, "firecracker_wait_for_socket(socket_path, timeout)\n--\n\n",
     all(wait_socket_params), 2, nullptr},
    {"__new__", Kind::constructor, "_QmpClient(socket_path)\n--\n\n", all(new_params), 1, qmp},
    {"connect", Kind::fast, "connect($self, timeout, read_timeout)\n--\n\n", all(connect_params), 2, qmp},
    {"execute", Kind::fast, "execute($self, command, arguments_json)\n--\n\n", all(execute_params), 2, qmp},
    {"stop_vm", Kind::noargs, "stop_vm($self)\n--\n\n", none, 0, qmp},
    {"cont", Kind::noargs, "cont($self)\n--\n\n", none, 0, qmp},
    {"snapshot_save", Kind::fast, "snapshot_save($self, job_id, tag, vmstate, devices)\n--\n\n",
     all(snapshot_params), 4, qmp},
    {"snapshot_load", Kind::fast, "snapshot_load($self, job_id, tag, vmstate, devices)\n--\n\n",
     all(snapshot_params), 4, qmp},
    {"snapshot_delete", Kind::fast, "snapshot_delete($self, job_id, tag, devices)\n--\n\n",
     all(snapshot_delete_params), 3, qmp},
    {"blockdev_snapshot_internal_sync", Kind::fast,
     "blockdev_snapshot_internal_sync($self, device, name)\n--\n\n", all(blockdev_params), 2, qmp},
    {"blockdev_snapshot_delete_internal_sync", Kind::fast,
     "blockdev_snapshot_delete_internal_sync($self, device, name)\n--\n\n", all(blockdev_params), 2, qmp},
    {"query_jobs", Kind::noargs, "query_jobs($self)\n--\n\n", none, 0, qmp},
    {"dismiss_job", Kind::fast, "dismiss_job($self, job_id)\n--\n\n", all(job_id_params), 1, qmp},
    {"wait_for_job", Kind::fast, "wait_for_job($self, job_id, timeout, poll_interval)\n--\n\n",
     all(wait_job_params), 3, qmp},
    {"close", Kind::noargs, "close($self)\n--\n\n", none, 0, qmp},
}};

static_assert(std::ranges::all_of(callables, [](const Callable& c) { return c.params.size() <= max_params; }),
              "a callable has more parameters than a call has slots");

std::optional<std::size_t> callable_index(std::string_view qualified_name) {
  for (std::size_t i = 0; i < callables.size(); ++i) {
    const Callable& c = callables[i];
    const bool match = c.class_name == nullptr
                           ? qualified_name == c.name
                           : qualified_name == fmt::format("{}.{}", c.class_name, c.name);
    if (match) return i;
  }
  return std::nullopt;
}

std::optional<std::string> body_mismatch(std::string_view qualified_name, std::size_t converted) {
  const auto index = callable_index(qualified_name);
  if (!index) return fmt::format("no callable named {}", qualified_name);
  const std::size_t params = callables[*index].params.size();
  if (converted == params) return std::nullopt;
  return fmt::format("the body of {} converts {} arguments, but it has {} parameters", qualified_name, converted,
                     params);
}

std::string display_name(const Callable& callable) {
  if (callable.class_name == nullptr) return fmt::format("{}()", callable.name);
  return fmt::format("{}.{}()", callable.class_name, callable.name);
}

}  // namespace ffi
