#include "arg_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "callables.h"

namespace ffi {
namespace {

const Callable& named(std::string_view qualified) { return callables[*callable_index(qualified)]; }

struct TooMany {
  std::string_view callable;
  std::size_t given;
  std::string_view text;
};

TEST(ArgText, TooManyPositional) {
  const TooMany cases[] = {
      {"create_tap", 3, "create_tap() takes 2 positional arguments but 3 were given"},
      {"prepare_tap", 6, "prepare_tap() takes from 4 to 5 positional arguments but 6 were given"},
      {"decompress_zstd_sparse", 4,
       "decompress_zstd_sparse() takes from 2 to 3 positional arguments but 4 were given"},
      {"_QmpClient.dismiss_job", 2, "_QmpClient.dismiss_job() takes 1 positional arguments but 2 were given"},
      {"_QmpClient.__new__", 2, "_QmpClient.__new__() takes 1 positional arguments but 2 were given"},
  };
  for (const auto& c : cases) EXPECT_EQ(too_many_positional_text(named(c.callable), c.given), c.text);
}

struct Missing {
  std::string_view callable;
  std::vector<std::string_view> names;
  std::string_view text;
};

TEST(ArgText, MissingListJoinsNamesLikeEnglish) {
  const Missing cases[] = {
      {"create_tap", {"owner_uid"}, "create_tap() missing 1 required positional argument: 'owner_uid'"},
      {"_QmpClient.connect",
       {"timeout", "read_timeout"},
       "_QmpClient.connect() missing 2 required positional arguments: 'timeout' and 'read_timeout'"},
      {"add_addr",
       {"name", "ip", "prefix_len"},
       "add_addr() missing 3 required positional arguments: 'name', 'ip', and 'prefix_len'"},
      {"firecracker_request",
       {"socket_path", "method", "path", "timeout"},
       "firecracker_request() missing 4 required positional arguments: 'socket_path', 'method', 'path', and "
       "'timeout'"},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_arguments_text(named(c.callable), c.names), c.text);
}

TEST(ArgText, KeywordErrors) {
  EXPECT_EQ(unexpected_keyword_text(named("create_tap"), "uid"),
            "create_tap() got an unexpected keyword argument 'uid'");
  EXPECT_EQ(multiple_values_text(named("create_tap"), "name"),
            "create_tap() got multiple values for argument 'name'");
}

TEST(Callables, TableHasEveryCallableInOrder) {
  EXPECT_EQ(callables[0].name, "has_native_networking");
  EXPECT_EQ(callables[module_function_count - 1].name, "firecracker_wait_for_socket");
  EXPECT_EQ(callables[constructor_index].name, "__new__");
  EXPECT_EQ(callables.back().name, "close");
  for (const Callable& c : callables) {
    // Each docstring opens with the callable's own text signature.
    EXPECT_EQ(std::string_view(c.doc).substr(0, c.name == "__new__" ? 11 : c.name.size()),
              c.name == "__new__" ? "_QmpClient(" : c.name);
    EXPECT_LE(c.required, c.params.size());
  }
}

}  // namespace
}  // namespace ffi
