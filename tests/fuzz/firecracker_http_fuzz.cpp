// The API client's reading of a server's answer: the fuzz bytes are what a
// scripted server on a Unix socket sends back to one whole request. The
// header helpers and the lossy UTF-8 decoding are checked on their own too.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/io.h"
#include "common/utf8.h"
#include "firecracker/http.h"
#include "firecracker/text.h"

namespace {

namespace fc = tolvane::firecracker;

struct Server {
  std::string path;
  int fd = -1;

  Server() {
    path = "/tmp/fc_fuzz." + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) std::abort();
  }
  ~Server() {
    ::close(fd);
    ::unlink(path.c_str());
  }
};

void exchange(std::string_view answer) {
  static Server server;
  std::thread peer([&] {
    const int client = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    (void)tolvane::send_all(client, answer, tolvane::Duration{2, 0});  // the client may stop reading early
    ::close(client);
  });
  const auto response = fc::unix_http_request(server.path, "GET", "/", std::nullopt, 2.0);
  peer.join();
  if (!response) {
    if (response.error().text().empty()) std::abort();
    return;
  }
  if (response->body && (response->body->empty() || !tolvane::is_valid_utf8(*response->body))) std::abort();
}

bool is_white(std::string_view text) {
  for (const std::string_view space : {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000",
                                       "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                       "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (text.starts_with(space) || text.ends_with(space)) return true;
  }
  return false;
}

void header_helpers(std::string_view bytes) {
  const std::string text = tolvane::utf8_lossy(std::string(bytes));
  if (!tolvane::is_valid_utf8(text)) std::abort();
  if (tolvane::is_valid_utf8(bytes) && text != bytes) std::abort();
  (void)fc::find_content_length(text);
  for (const std::string_view line : fc::split_lines(text)) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    const std::string_view trimmed = fc::trim_whitespace(line);
    if (!trimmed.empty() && is_white(trimmed)) std::abort();
    for (const std::string_view word : fc::split_whitespace(line)) {
      if (word.empty() || is_white(word)) std::abort();
    }
    (void)fc::parse_decimal(trimmed, UINT16_MAX);
  }
}

void timeout(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return;
  double seconds;
  std::memcpy(&seconds, data, sizeof seconds);
  if (!(seconds < 18446744073709551616.0)) return;  // a documented panic
  const fc::Duration limit = fc::api_timeout(seconds);
  if (limit.nanos >= 1'000'000'000) std::abort();
  const double back = static_cast<double>(limit.secs) + limit.nanos / 1e9;
  const double wanted = seconds > fc::MIN_API_TIMEOUT ? seconds : fc::MIN_API_TIMEOUT;
  if (back < wanted * (1 - 1e-9) - 1e-9 || back > wanted * (1 + 1e-9) + 1e-9) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: exchange(rest); break;
    case 1: header_helpers(rest); break;
    default: timeout(data + 1, size - 1); break;
  }
  return 0;
}
