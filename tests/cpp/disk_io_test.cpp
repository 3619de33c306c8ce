#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "disk/copy.h"
#include "disk/decompress.h"
#include "disk/file_io.h"
#include "disk/paths.h"
#include "disk/read_ahead.h"
#include "disk/step_hook.h"
#include "disk/temp_claim.h"
#include "disk/zstd_decoder.h"

namespace tolvane::disk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t mib = 1 << 20;

std::string compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Bytes that compress poorly enough to stay data, deterministically.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state | 1);  // never zero
  }
  return out;
}

// The call's result, or nullopt when it has not returned within a bound that
// only a call blocked for ever exceeds. Such a call stays behind on its
// thread, so `call` must own what it uses.
template <class Call>
auto within_bound(Call call) -> std::optional<std::invoke_result_t<Call>> {
  using Result = std::invoke_result_t<Call>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(call));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

std::string outcome(const IoResult<void>& done) { return done ? "sparse" : done.error().text(); }

class DiskIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "disk_io_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  struct stat facts(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st;
  }
  // The whole decoded stream, or the error text.
  std::string decode(const std::string& name, std::size_t chunk, bool ahead = false) const {
    auto fd = open_file(path(name), O_RDONLY);
    EXPECT_TRUE(fd);
    auto decoder = ZstdDecoder::create(std::move(*fd));
    EXPECT_TRUE(decoder);
    if (ahead) decoder->read_ahead();
    std::vector<std::byte> out(chunk);
    std::string all;
    for (;;) {
      auto placed = decoder->read(out);
      if (!placed) return "error: " + placed.error().text();
      if (*placed == 0) return all;
      EXPECT_LE(*placed, chunk);
      all.append(reinterpret_cast<const char*>(out.data()), *placed);
    }
  }

  // "a.zst" and "b.zst" to decompress into "target", which holds an old
  // image, with a link to "victim" at the temporary name; the two images.
  std::pair<std::string, std::string> two_images_over_a_link() const {
    std::pair images{noise(256 * 1024), noise(300 * 1024)};
    put("a.zst", compress(images.first));
    put("b.zst", compress(images.second));
    put("victim", "precious");
    put("target", "old image");
    EXPECT_EQ(::symlink(path("victim").c_str(), path("target.tmp").c_str()), 0);
    return images;
  }

  fs::path dir_;
};

TEST_F(DiskIo, ZeroPiecesBecomeHolesAndMixedPiecesAreWrittenWhole) {
  auto fd = open_file(path("sparse"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fd);
  std::vector<std::byte> piece(mib);
  ASSERT_TRUE(write_sparse_chunk(fd->get(), piece));
  ASSERT_TRUE(write_sparse_chunk(fd->get(), {}));
  piece[mib / 2] = std::byte{7};
  ASSERT_TRUE(write_sparse_chunk(fd->get(), piece));
  piece[mib / 2] = std::byte{0};
  ASSERT_TRUE(write_sparse_chunk(fd->get(), piece));
  ASSERT_TRUE(truncate_fd(fd->get(), 3 * mib));
  fd->reset();

  const auto st = facts("sparse");
  EXPECT_EQ(st.st_size, static_cast<off_t>(3 * mib));
  // Only the middle MiB holds blocks (in 512-byte units), its zeros included.
  EXPECT_GE(st.st_blocks, static_cast<blkcnt_t>(mib / 512));
  EXPECT_LT(st.st_blocks, static_cast<blkcnt_t>(2 * mib / 512));
  const std::string content = get("sparse");
  EXPECT_EQ(content[mib + mib / 2], 7);
  EXPECT_EQ(content.find_first_not_of('\0'), mib + mib / 2);
  EXPECT_EQ(content.find_last_not_of('\0'), mib + mib / 2);
}

TEST_F(DiskIo, SparseWriteReportsTheSystemError) {
  put("readonly", "x");
  auto fd = open_file(path("readonly"), O_RDONLY);
  ASSERT_TRUE(fd);
  const std::byte one[] = {std::byte{1}};
  const auto written = write_sparse_chunk(fd->get(), one);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Bad file descriptor (os error 9)");
}

TEST_F(DiskIo, PathsWithNulAreRefusedBeforeTheKernel) {
  const std::string bad = path("a") + std::string(1, '\0') + "b";
  EXPECT_EQ(open_file(bad, O_RDONLY).error().text(), nul_in_path_text);
  EXPECT_EQ(create_parent_dirs(bad + "/c").error().text(), nul_in_path_text);
}

TEST_F(DiskIo, ParentDirectoriesAreCreatedWithTheirAncestors) {
  ASSERT_TRUE(create_parent_dirs(path("a/b/c/disk.img")));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_FALSE(fs::exists(path("a/b/c/disk.img")));
  ASSERT_TRUE(create_parent_dirs(path("a/b/c/disk.img")));  // existing is fine

  put("file", "x");
  const auto blocked = create_parent_dirs(path("file/sub/disk.img"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Not a directory (os error 20)");
}

TEST_F(DiskIo, DecoderJoinsFramesAndTellsHowTheInputEnds) {
  const std::string one = noise(300'000) + std::string(200'000, '\0');
  const std::string two = "second frame";
  const std::string frames = compress(one) + compress(two);
  // ZSTD_MAGIC_SKIPPABLE_START with an 8-byte payload.
  const std::string skippable("\x50\x2a\x4d\x18\x08\0\0\0skipthis", 16);
  struct Case {
    std::string name;
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {"one frame", compress(one), one},
      {"two frames", frames, one + two},
      {"skippable frame between", compress(one) + skippable + compress(two), one + two},
      {"empty input", "", "error: incomplete frame"},
      {"cut inside a frame", frames.substr(0, frames.size() - 5), "error: incomplete frame"},
      {"garbage after a frame", compress(two) + "this is no frame", "error: Unknown frame descriptor"},
      {"no frame at all", "plain text, not zstd", "error: Unknown frame descriptor"},
      // A v0.7 frame holding one raw block "hello": the library's legacy decoders read it.
      {"legacy v0.7 frame", std::string("\x27\xb5\x2f\xfd\x20\x05\x40\x00\x05hello\xc0\x00\x00", 17), "hello"},
  };
  for (const auto& c : cases) {
    put("in.zst", c.input);
    for (const bool ahead : {false, true}) {
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}, mib}) {
        const std::string decoded = decode("in.zst", chunk, ahead);
        EXPECT_TRUE(decoded == c.decoded) << c.name << ", chunk " << chunk << ", read ahead " << ahead << ": got "
                                          << decoded.substr(0, 60) << " (" << decoded.size() << " bytes)";
      }
    }
  }
}

// The reader thread hands over its read's error, and stops when the decoder
// is done with it before the end of the file.
TEST_F(DiskIo, ReadAheadReportsItsErrorAndStopsEarly) {
  put("big", noise(8 * mib));
  UniqueFd write_only(::open(path("big").c_str(), O_WRONLY | O_CLOEXEC));
  auto refused = ReadAhead::start(write_only.get());
  ASSERT_TRUE(refused);
  const auto failed = refused->next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Bad file descriptor (os error 9)");

  UniqueFd readable(::open(path("big").c_str(), O_RDONLY | O_CLOEXEC));
  auto ahead = ReadAhead::start(readable.get());
  ASSERT_TRUE(ahead);
  const auto first = ahead->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->data()), first->size()),
            get("big").substr(0, first->size()));
  ahead.reset();  // with the ring full, the reader waits for a buffer

  int fifo[2];
  ASSERT_EQ(::pipe2(fifo, O_CLOEXEC), 0);
  EXPECT_EQ(ReadAhead::start(fifo[0]), nullptr);  // a pipe is read by the caller, as signals reach it
  ::close(fifo[0]);
  ::close(fifo[1]);
}

// A read from /proc/kmsg, a tracefs pipe or a FUSE file may wait without end;
// only the caller's thread can be interrupted there, so files of such file
// systems are never read ahead, while those of a memory file system are.
TEST(ReadAheadSource, OnlyFileSystemsThatHoldTheirData) {
  for (const char* name : {"/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    UniqueFd pseudo(::open(name, O_RDONLY | O_CLOEXEC));
    if (!pseudo) continue;  // not mounted here
    EXPECT_EQ(ReadAhead::start(pseudo.get()), nullptr) << name;
  }
  UniqueFd memory(::memfd_create("read-ahead", MFD_CLOEXEC));
  ASSERT_TRUE(memory);
  EXPECT_NE(ReadAhead::start(memory.get()), nullptr);
}

TEST_F(DiskIo, DecompressionLeavesHolesAndTheExactLength) {
  const std::string content = noise(100'000) + std::string(3 * mib, '\0');
  put("in.zst", compress(content));
  ASSERT_TRUE(decompress_zstd_sparse(path("in.zst"), path("out/disk.img"), mib));
  EXPECT_EQ(get("out/disk.img"), content);
  const auto st = facts("out/disk.img");
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
  EXPECT_LT(st.st_blocks, static_cast<blkcnt_t>(2 * mib / 512));
  EXPECT_FALSE(fs::exists(path("out/disk.img.tmp")));
}

TEST_F(DiskIo, DecompressionFailuresRemoveTheirTempAndKeepTheTarget) {
  put("target", "old");
  put("cut.zst", compress(noise(50'000)).substr(0, 1000));
  const std::pair<std::string, std::string> cases[] = {
      {"cut.zst", "incomplete frame"},
      {"missing.zst", "No such file or directory (os error 2)"},
  };
  for (const auto& [source, text] : cases) {
    put("target.tmp", "left over by an earlier run");
    const auto done = decompress_zstd_sparse(path(source), path("target"), mib);
    ASSERT_FALSE(done) << source;
    EXPECT_EQ(done.error().text(), text);
    EXPECT_EQ(get("target"), "old");
    EXPECT_FALSE(fs::exists(path("target.tmp"))) << source;
  }
}

// Long images are written by a second thread while the next pieces are
// decoded: a failure on either side, several MiB in, ends the call with the
// failure that comes first in the image, the writer stopped and joined, the
// temp removed and the target kept.
TEST_F(DiskIo, FailuresWhilePiecesAreInFlightEndTheCallCleanly) {
  const std::string image = noise(8 * mib);
  put("target", "old");
  put("good.zst", compress(image));
  const std::string packed = compress(image);
  put("cut.zst", packed.substr(0, packed.size() - 1000));
  put("corrupt.zst", packed + "no frame at all");
  // A file size limit makes the writer's writes fail (EFBIG) at 2 MiB.
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const auto limit_size = [&](bool limited) {
    struct rlimit two_mib = unlimited;
    two_mib.rlim_cur = 2 * mib;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, limited ? &two_mib : &unlimited), 0);
  };
  const auto no_signal = ::signal(SIGXFSZ, SIG_IGN);
  struct Case {
    std::string source;
    bool limited;
    std::string text;
  };
  const Case cases[] = {
      {"cut.zst", false, "incomplete frame"},
      {"corrupt.zst", false, "Unknown frame descriptor"},
      {"good.zst", true, "File too large (os error 27)"},
      {"corrupt.zst", true, "File too large (os error 27)"},  // the write failed first
  };
  for (const auto& c : cases) {
    for (const std::uint64_t chunk : {std::uint64_t{mib}, std::uint64_t{64 * 1024 - 1}}) {  // handed over, and not
      limit_size(c.limited);
      const auto done = decompress_zstd_sparse(path(c.source), path("target"), chunk);
      limit_size(false);
      ASSERT_FALSE(done) << c.source << " " << chunk;
      EXPECT_EQ(done.error().text(), c.text) << c.source << " " << chunk;
      EXPECT_EQ(get("target"), "old");
      EXPECT_FALSE(fs::exists(path("target.tmp"))) << c.source << " " << chunk;
    }
  }
  ::signal(SIGXFSZ, no_signal);
  ASSERT_TRUE(decompress_zstd_sparse(path("good.zst"), path("target"), mib));
  EXPECT_TRUE(get("target") == image);
}

TEST_F(DiskIo, TempLockedByAnotherCallIsNeverTouched) {
  put("in.zst", compress("new content"));
  put("target", "old");
  put("target.tmp", "another call is writing this");
  ASSERT_EQ(::chmod(path("target.tmp").c_str(), 0600), 0);  // as a running call's temp is
  UniqueFd other(::open(path("target.tmp").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

  const auto done = decompress_zstd_sparse(path("in.zst"), path("target"), mib);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "another decompression into " + path("target") +
                                     " is running: its temporary file " + path("target.tmp") + " is locked");
  // A failing call that never got to its own temp file must not remove the owner's either.
  EXPECT_FALSE(decompress_zstd_sparse(path("missing.zst"), path("target"), mib));
  EXPECT_EQ(get("target.tmp"), "another call is writing this");
  EXPECT_EQ(get("target"), "old");

  other.reset();
  ASSERT_TRUE(decompress_zstd_sparse(path("in.zst"), path("target"), mib));
  EXPECT_EQ(get("target"), "new content");
  EXPECT_FALSE(fs::exists(path("target.tmp")));
}

// No one but the owner can open the temp while an image is written there, so
// no one else can hold a lock on a leftover of a call that died; the image
// gets a new file's mode only as it becomes the target. A leftover that
// others may have opened is never reused.
TEST_F(DiskIo, TheDecompressionsTempIsTheOwnersAloneUntilTheRename) {
  put("in.zst", compress(noise(3 * mib)));
  const mode_t old_umask = ::umask(002);
  struct stat while_writing {};
  set_step_hook([&](Step step, const std::string& temp) {
    if (step == Step::temp_claimed) ::stat(temp.c_str(), &while_writing);
  });
  for (const mode_t leftover : {0u, 0600u, 0644u}) {
    UniqueFd reader;  // open since before the call, as someone else's could be
    if (leftover != 0) {
      put("target.tmp", "left by a call that died");
      ASSERT_EQ(::chmod(path("target.tmp").c_str(), leftover), 0);
      reader = UniqueFd(::open(path("target.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    }
    while_writing = {};
    const auto done = decompress_zstd_sparse(path("in.zst"), path("target"), mib);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(while_writing.st_mode & 07777, 0600u) << "leftover " << leftover;
    EXPECT_EQ(facts("target").st_mode & 07777, 0664u) << "leftover " << leftover;
    if (leftover == 0) continue;
    struct stat held {};
    ASSERT_EQ(::fstat(reader.get(), &held), 0);
    EXPECT_EQ(held.st_ino == while_writing.st_ino, leftover == 0600u) << "leftover " << leftover;
    // The one that others may hold open stays as it was, behind its reader.
    if (leftover == 0644u) {
      char kept[5] = {};
      EXPECT_EQ(::pread(reader.get(), kept, 4, 0), 4);
      EXPECT_STREQ(kept, "left");
    }
  }
  set_step_hook({});
  ::umask(old_umask);
}

// The umask is a thread's own once it has unshared its file system
// attributes: the image gets the mode that a file created by the calling
// thread would get, not the one the main thread's umask gives.
TEST_F(DiskIo, TheImagesModeFollowsTheCallingThreadsUmask) {
  put("in.zst", compress("new content"));
  const mode_t old_umask = ::umask(022);
  mode_t image_mode = 0;
  mode_t plain_mode = 0;
  std::thread call([&] {
    ASSERT_EQ(::unshare(CLONE_FS), 0);
    ::umask(027);
    const auto done = decompress_zstd_sparse(path("in.zst"), path("target"), mib);
    ASSERT_TRUE(done) << done.error().text();
    const UniqueFd plain(::open(path("plain").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    image_mode = facts("target").st_mode & 07777;
    plain_mode = facts("plain").st_mode & 07777;
  });
  call.join();
  ::umask(old_umask);
  EXPECT_EQ(plain_mode, 0640u);
  EXPECT_EQ(image_mode, plain_mode);
}

// Anyone who may read the folder may flock it; a call waits for that lock
// only so long, then goes on without it: at the claim, and again at the
// commit, which then gives the image its mode after the rename.
TEST_F(DiskIo, AFolderLockHeldElsewhereOnlyDelaysTheCall) {
  put("in.zst", compress("new content"));
  put("target", "old");
  put("target.tmp", "leftover");
  const mode_t old_umask = ::umask(002);
  UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);

  const auto started = std::chrono::steady_clock::now();
  const auto done = within_bound([source = path("in.zst"), target = path("target")] {
    return decompress_zstd_sparse(source, target, mib);
  });
  ::umask(old_umask);
  ASSERT_TRUE(done.has_value()) << "the call waited for the folder's lock for ever";
  ASSERT_TRUE(*done) << done->error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * std::chrono::seconds(folder_lock_patience.secs));
  EXPECT_EQ(get("target"), "new content");
  EXPECT_EQ(facts("target").st_mode & 07777, 0664u);
  EXPECT_FALSE(fs::exists(path("target.tmp")));
}

// A running call's temp is open to its owner alone but while its call holds
// the folder's lock, so a locked file at the name that others may open is a
// reader's hold on a leftover: it stops no call that holds that lock, the
// one of a call whose source is missing included. A call that waited for
// the lock in vain cannot tell and fails, leaving the file.
TEST_F(DiskIo, AReadersLockOnALeftoverStopsNoCallThatHoldsTheFolder) {
  put("in.zst", compress("new content"));
  const std::string folder_held =
      "the folder of " + path("target") + " stayed locked by another process for 2 s";
  const struct {
    const char* source;
    bool folder_locked;
    std::string outcome;
  } cases[] = {
      {"in.zst", false, "sparse"},
      {"missing.zst", false, "No such file or directory (os error 2)"},
      {"in.zst", true, folder_held},
      {"missing.zst", true, "No such file or directory (os error 2)"},
  };
  for (const auto& [source, folder_locked, expected] : cases) {
    const std::string name = std::string(source) + (folder_locked ? ", folder locked" : "");
    put("target", "old");
    put("target.tmp", "leftover");
    ASSERT_EQ(::chmod(path("target.tmp").c_str(), 0644), 0);
    UniqueFd reader(::open(path("target.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
    UniqueFd folder;
    if (folder_locked) {
      folder = UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
    }
    const auto done = within_bound([source = path(source), target = path("target")] {
      return outcome(decompress_zstd_sparse(source, target, mib));
    });
    ASSERT_TRUE(done.has_value()) << name;
    EXPECT_EQ(*done, expected) << name;
    struct stat held {};
    ASSERT_EQ(::fstat(reader.get(), &held), 0);
    EXPECT_EQ(held.st_nlink, folder_locked ? 1u : 0u) << name;
    EXPECT_EQ(get("target"), expected == "sparse" ? "new content" : "old") << name;
    fs::remove(path("target.tmp"));
  }
}

TEST_F(DiskIo, ClaimedTempIsEmptiedAndRemovedUnlessCommitted) {
  put("t.tmp", "stale bytes");
  {
    auto claimed = claim_temp(path("t.tmp"), path("t"));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(facts("t.tmp").st_size, 0);
    // While claimed, a second claim is refused.
    EXPECT_FALSE(claim_temp(path("t.tmp"), path("t")));
  }
  EXPECT_FALSE(fs::exists(path("t.tmp")));
}

// A commit gives the file the mode of a new file before its rename; when the
// rename then fails (a directory at the target), the file must not stay at
// the name in that mode once the folder's lock is let go: a call holding
// that lock would take it for a reader's hold on a leftover and remove it,
// and the failed call's own removal could then take that call's new temp.
TEST_F(DiskIo, AFailedRenameLeavesNoTempThatOthersMayOpen) {
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(fs::create_directory(path("t")));
  auto first = claim_temp(path("t.tmp"), path("t"));
  ASSERT_TRUE(first);
  const auto committed = first->commit(path("t"));
  ::umask(old_umask);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "Is a directory (os error 21)");
  struct stat left {};
  if (::lstat(path("t.tmp").c_str(), &left) == 0) {
    EXPECT_EQ(left.st_mode & 0066, 0u) << "a failed call's temp is open to others";
  }
  auto second = claim_temp(path("t.tmp"), path("t"));
  ASSERT_TRUE(second) << second.error().text();
  { [[maybe_unused]] const auto ended = std::move(*first); }
  EXPECT_TRUE(fs::exists(path("t.tmp"))) << "the failed call removed another call's temp";
}

// Concurrent copies onto one target must not meet at one temporary name
// (the second would fail with "File exists"), and threads of one process
// read the same nanosecond from the clock now and then.
TEST(CopyTempName, NeverTheSameTwiceInOneProcess) {
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> running;
  for (auto& names : made) {
    running.emplace_back([&names] {
      for (int i = 0; i < per_thread; ++i) names.push_back(unique_temp_suffix());
    });
  }
  for (auto& thread : running) thread.join();
  std::set<std::string> distinct;
  for (const auto& names : made) distinct.insert(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), std::size_t{threads} * per_thread);
  EXPECT_TRUE(made[0][0].starts_with(".tmp-" + std::to_string(::getpid()) + "-")) << made[0][0];
}

TEST_F(DiskIo, CopyNeverUsesWhatAlreadyStandsAtItsTempName) {
  put("source", "new image");
  put("target", "old image");
  put("victim", "precious");
  const std::string temp = path("target.tmp-planted");
  const std::pair<std::string, std::function<int()>> plants[] = {
      {"link to a file", [&] { return ::symlink(path("victim").c_str(), temp.c_str()); }},
      {"dangling link", [&] { return ::symlink(path("missing").c_str(), temp.c_str()); }},
      {"fifo", [&] { return ::mkfifo(temp.c_str(), 0600); }},
      {"regular file", [&] { return ::close(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }},
  };
  for (const auto& [name, plant] : plants) {
    ASSERT_EQ(plant(), 0) << name;
    struct stat before {};
    ASSERT_EQ(::lstat(temp.c_str(), &before), 0);
    const auto copied = within_bound([source = path("source"), target = path("target")] {
      return clone_or_sparse_copy(source, target, ".tmp-planted");
    });
    ASSERT_TRUE(copied) << name << ": the copy blocked";
    ASSERT_FALSE(*copied) << name;
    EXPECT_EQ(copied->error().text(), "File exists (os error 17)") << name;
    EXPECT_EQ(get("victim"), "precious") << name;
    EXPECT_EQ(get("target"), "old image") << name;
    struct stat after {};
    ASSERT_EQ(::lstat(temp.c_str(), &after), 0) << name << ": someone else's file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << name;
    ASSERT_TRUE(fs::remove(temp));
  }
}

TEST_F(DiskIo, SparseCopyTakesTheSizeReadAtTheStart) {
  const std::string data = noise(mib + 10);
  struct Case {
    std::string name;
    std::string content;    // written at the start of the source
    std::uint64_t length;   // the source's length, holes after the content
    std::uint64_t size;     // the size read at the start
    std::string copied;     // the copy, or the error text
  };
  const Case cases[] = {
      {"grew", data, data.size(), mib + 1, data.substr(0, mib + 1)},
      // Not "x" + std::string(...): GCC 12 at -O3 inlines that operator+ into a
      // false -Wrestrict alarm.
      {"grew past a hole", "x", 5 * mib, 2 * mib, std::string("x").append(2 * mib - 1, '\0')},
      {"shrank", data, data.size(), 3 * mib, "error: source shrank during the copy from 3145728 to 1048586 bytes"},
      {"shrank inside a hole", "x", 4 * mib, 6 * mib,
       "error: source shrank during the copy from 6291456 to 4194304 bytes"},
      {"emptied", "", 0, 5, "error: source shrank during the copy from 5 to 0 bytes"},
  };
  for (const auto& c : cases) {
    put("from", c.content);
    fs::resize_file(path("from"), c.length);
    auto from = open_file(path("from"), O_RDONLY);
    auto to = open_file(path("to"), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(from && to);
    const auto done = sparse_copy(from->get(), to->get(), c.size);
    const std::string copied = done ? get("to") : "error: " + done.error().text();
    EXPECT_TRUE(copied == c.copied) << c.name << ": got " << copied.substr(0, 80) << " (" << copied.size()
                                    << " bytes)";
  }
}

TEST_F(DiskIo, SparseCopyReportsAFailedHoleSeek) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd from(ends[0]);
  UniqueFd writer(ends[1]);
  ASSERT_EQ(::write(writer.get(), "data", 4), 4);
  writer.reset();
  auto to = open_file(path("to"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(to);
  const auto done = sparse_copy(from.get(), to->get(), 4);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Illegal seek (os error 29)");
}

int bind_socket(const std::string& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!listener || path.size() >= sizeof(address.sun_path)) return -1;
  path.copy(address.sun_path, path.size());
  return ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

// Copies of a name that another thread keeps exchanging with something
// else: every copy that succeeds is one whole regular file with that file's
// own mode, and none blocks or reads a device.
TEST_F(DiskIo, ACopyIsOfTheFileItOpenedWhateverTheNameBecomes) {
  const std::string small = noise(256 * 1024);
  const std::string large = noise(512 * 1024);
  struct Case {
    std::string name;
    std::function<int(const std::string&)> plant;  // makes "other"
    std::map<std::string, mode_t> files;            // content a good copy may have, with its mode
  };
  const Case cases[] = {
      {"another regular file",
       [&](const std::string& other) {
         put("other", large);
         return ::chmod(other.c_str(), 0640);
       },
       {{small, 0604}, {large, 0640}}},
      {"a link to /dev/zero", [](const std::string& other) { return ::symlink("/dev/zero", other.c_str()); },
       {{small, 0604}}},
      {"a FIFO", [](const std::string& other) { return ::mkfifo(other.c_str(), 0600); }, {{small, 0604}}},
      // Neither can be opened at all (ENXIO), so what the open found is
      // all there is to judge them by: never the name, which has moved on.
      {"a socket", [](const std::string& other) { return bind_socket(other); }, {{small, 0604}}},
      {"a device without a driver",
       [](const std::string& other) {
         if (::mknod(other.c_str(), S_IFCHR | 0600, ::makedev(240, 77)) == 0) return 0;
         return errno == EPERM ? bind_socket(other) : -1;  // without CAP_MKNOD, a socket again
       },
       {{small, 0604}}},
  };
  for (const auto& c : cases) {
    put("source", small);
    ASSERT_EQ(::chmod(path("source").c_str(), 0604), 0);
    ASSERT_EQ(c.plant(path("other")), 0) << c.name;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done) ::renameat2(AT_FDCWD, path("source").c_str(), AT_FDCWD, path("other").c_str(), RENAME_EXCHANGE);
    });
    std::map<std::string, int> outcomes;
    for (int round = 0; round < 150; ++round) {
      const auto copied = within_bound([source = path("source"), target = path("target")] {
        return clone_or_sparse_copy(source, target);
      });
      if (!copied) {
        done = true;
        swapper.join();
        FAIL() << c.name << ": a copy blocked";
      }
      if (!*copied) {
        ++outcomes[copied->error().text()];
        continue;
      }
      const std::string content = get("target");
      const auto file = c.files.find(content);
      const bool whole = file != c.files.end() && (facts("target").st_mode & 07777) == file->second;
      ++outcomes[whole ? "one whole file" : "mixed: " + std::to_string(content.size()) + " bytes"];
    }
    done = true;
    swapper.join();
    EXPECT_GT(outcomes["one whole file"], 0) << c.name;
    for (const auto& [what, count] : outcomes) {
      EXPECT_TRUE(what == "one whole file" || what == "source is not a regular file: " + path("source"))
          << c.name << ": " << count << " x " << what;
    }
    fs::remove(path("source"));
    fs::remove(path("other"));
  }
}

// A thread with a table of descriptors of its own (unshare(CLONE_FILES)),
// whose source lands at the number that the process's table gives another
// file: the copy is of the source.
TEST_F(DiskIo, ACopyInAThreadWithItsOwnDescriptorsCopiesItsSource) {
  put("source", "the source");
  put("decoy", "another file of the process");
  std::promise<void> unshared;
  std::promise<void> decoy_open;
  std::string copied;
  std::thread call([&] {
    ASSERT_EQ(::unshare(CLONE_FILES), 0);
    unshared.set_value();
    decoy_open.get_future().wait();
    const auto done = clone_or_sparse_copy(path("source"), path("target"));
    copied = done ? get("target") : done.error().text();
  });
  unshared.get_future().wait();
  // The lowest free number in both tables: the one the copy's lookup gets.
  const UniqueFd decoy(::open(path("decoy").c_str(), O_RDONLY | O_CLOEXEC));
  decoy_open.set_value();
  call.join();
  EXPECT_EQ(copied, "the source");
}

// Lets a test stop calls at chosen steps (see disk/step_hook.h) and go on
// with them one at a time. A stop holds the call's thread until released.
class Steps {
 public:
  Steps() {
    set_step_hook([this](Step step, const std::string&) { arrive(step); });
  }
  ~Steps() { set_step_hook({}); }

  // The calling thread's next arrival at `step` stops there, as `name`.
  void stop_at(const std::string& name, Step step) {
    std::lock_guard lock(mutex_);
    stops_[std::this_thread::get_id()].insert(step);
    names_[std::this_thread::get_id()] = name;
  }
  // Waits until one of `names` has arrived at a step; returns "name step".
  std::string wait_for_any(const std::set<std::string>& names) {
    std::unique_lock lock(mutex_);
    std::string seen;
    changed_.wait(lock, [&] {
      for (const auto& [name, step] : arrived_) {
        if (names.contains(name)) seen = name + " " + std::to_string(static_cast<int>(step));
      }
      return !seen.empty();
    });
    return seen;
  }
  // Lets `name` go on; `stop_again` false drops its stops still to come.
  void release(const std::string& name, bool stop_again = true) {
    std::lock_guard lock(mutex_);
    arrived_.erase(name);
    released_.insert(name);
    if (!stop_again) {
      for (auto& [id, stops] : stops_) {
        if (names_[id] == name) stops.clear();
      }
    }
    changed_.notify_all();
  }

 private:
  void arrive(Step step) {
    std::unique_lock lock(mutex_);
    const auto id = std::this_thread::get_id();
    if (!stops_[id].contains(step)) return;
    stops_[id].erase(step);
    const std::string name = names_[id];
    arrived_[name] = step;
    released_.erase(name);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.contains(name); });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::set<Step>> stops_;
  std::map<std::thread::id, std::string> names_;
  std::map<std::string, Step> arrived_;
  std::set<std::string> released_;
};

// A decompression on a thread of its own, stopped at `step` as `name`: it
// has arrived there when this returns. Its outcome goes to `result`.
std::thread stopped_call(Steps& steps, const std::string& name, Step step, const std::string& source,
                         const std::string& target, std::uint64_t chunk, std::string& result) {
  std::thread call([&steps, &result, name, step, source, target, chunk] {
    steps.stop_at(name, step);
    result = outcome(decompress_zstd_sparse(source, target, chunk));
  });
  EXPECT_EQ(steps.wait_for_any({name}), name + " " + std::to_string(static_cast<int>(step)));
  return call;
}

TEST_F(DiskIo, ACallNeverRemovesTheTempThatAnotherCallHolds) {
  const auto [image_a, image_b] = two_images_over_a_link();
  const std::string target = path("target");
  const std::string busy = "another decompression into " + target + " is running: its temporary file " +
                           target + ".tmp is locked";

  // B stops right after its look at the name found the link; A then makes
  // its own attempt. Were A to get in there (remove the link, create its
  // temp), B's removal would take A's file, and A's rename B's.
  Steps steps;
  std::string result_a;
  std::string result_b;
  std::thread b([&] {
    steps.stop_at("b", Step::temp_judged);
    result_b = outcome(decompress_zstd_sparse(path("b.zst"), target, 64 * 1024));
  });
  ASSERT_EQ(steps.wait_for_any({"b"}), "b " + std::to_string(static_cast<int>(Step::temp_judged)));
  std::thread a([&] {
    steps.stop_at("a", Step::temp_locking);
    steps.stop_at("a", Step::temp_claimed);
    result_a = outcome(decompress_zstd_sparse(path("a.zst"), target, 64 * 1024));
  });
  // A reaches the folder's lock, where it waits for B to give it up, or,
  // were there no such lock, gets as far as holding its own temp.
  const bool at_lock = steps.wait_for_any({"a"}) == "a " + std::to_string(static_cast<int>(Step::temp_locking));
  if (at_lock) steps.release("a", false);
  steps.release("b");
  b.join();
  if (!at_lock) steps.release("a");
  a.join();

  EXPECT_EQ(result_b, "sparse");
  EXPECT_TRUE(result_a == "sparse" || result_a == busy) << result_a;
  EXPECT_EQ(get("target"), result_a == "sparse" ? image_a : image_b);
  EXPECT_EQ(get("victim"), "precious");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(DiskIo, AFileThatBecameTheTargetIsNeverTakenAsALeftover) {
  const std::string image_a = noise(256 * 1024);
  const std::string image_b = noise(300 * 1024);
  put("a.zst", compress(image_a));
  put("b.zst", compress(image_b));
  const std::string target = path("target");

  // A holds its temp; B opens that very file to reuse it, and before B
  // tries its lock, A renames it over the target and lets the lock go.
  Steps steps;
  std::string result_a;
  std::string result_b;
  std::thread a = stopped_call(steps, "a", Step::temp_claimed, path("a.zst"), target, 64 * 1024, result_a);
  std::thread b = stopped_call(steps, "b", Step::temp_opened, path("b.zst"), target, 64 * 1024, result_b);
  steps.release("a");
  a.join();
  steps.release("b");
  b.join();

  EXPECT_EQ(result_a, "sparse");
  EXPECT_EQ(result_b, "sparse");
  EXPECT_EQ(get("target"), image_b);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

// A call that waited in vain for the folder's lock must not remove by name
// what it cannot lock: by then a call that got the lock may have replaced
// it with its own temp.
TEST_F(DiskIo, ACallWithoutTheFolderLockNeverRemovesWhatItCannotLock) {
  const auto [image_a, image_b] = two_images_over_a_link();
  const std::string target = path("target");
  UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);

  // B gives up waiting and finds the link; then the folder's lock is let go,
  // and A, holding it, removes the link and claims the name.
  Steps steps;
  std::string result_a;
  std::string result_b;
  std::thread b = stopped_call(steps, "b", Step::temp_judged, path("b.zst"), target, 64 * 1024, result_b);
  folder.reset();
  std::thread a = stopped_call(steps, "a", Step::temp_claimed, path("a.zst"), target, 64 * 1024, result_a);
  steps.release("b");
  b.join();
  steps.release("a");
  a.join();

  EXPECT_EQ(result_a, "sparse");
  EXPECT_EQ(result_b, "the folder of " + target + " stayed locked by another process for 2 s");
  EXPECT_TRUE(get("target") == image_a) << "the target is not the image of the call that succeeded";
  EXPECT_EQ(get("victim"), "precious");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

// A leftover's size is read once its lock is held: a call that held the file
// may have written it after the look at the name and then died, and a size
// read before would leave those bytes in the holes of the new image.
TEST_F(DiskIo, ALeftoverWrittenAfterTheLookIsStillEmptied) {
  // Zero runs that are no whole blocks keep what was written there.
  const std::string image = noise(1000) + std::string(3000, '\0') + noise(1000);
  put("in.zst", compress(image));
  put("target.tmp", "");
  ASSERT_EQ(::chmod(path("target.tmp").c_str(), 0600), 0);  // as a call of ours leaves it
  UniqueFd dying(::open(path("target.tmp").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(dying.get(), LOCK_EX), 0);

  Steps steps;
  std::string result;
  std::thread call = stopped_call(steps, "call", Step::temp_opened, path("in.zst"), path("target"), 1000, result);
  const std::string written = noise(4000);
  ASSERT_EQ(::write(dying.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
  dying.reset();
  steps.release("call");
  call.join();

  EXPECT_EQ(result, "sparse");
  EXPECT_TRUE(get("target") == image) << "the dead call's bytes stayed in the image";
}

TEST_F(DiskIo, ConcurrentDecompressionsOverPlantedLeftoversNeverMix) {
  std::vector<std::string> images;
  for (int i = 0; i < 4; ++i) {
    images.push_back(noise(64 * 1024 + i) + std::string(64 * 1024, '\0'));
    put("in" + std::to_string(i) + ".zst", compress(images.back()));
  }
  const std::string target = path("target");
  const std::string temp = target + ".tmp";
  put("victim", "precious");
  const std::string busy =
      "another decompression into " + target + " is running: its temporary file " + temp + " is locked";
  for (int round = 0; round < 300; ++round) {
    // A link, a FIFO, or nothing at all at the temp name.
    if (round % 3 == 0) {
      ASSERT_EQ(::symlink(path("victim").c_str(), temp.c_str()), 0);
    } else if (round % 3 == 1) {
      ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    }
    std::atomic<bool> go{false};
    std::vector<std::string> results(images.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < images.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        results[i] = outcome(decompress_zstd_sparse(path("in" + std::to_string(i) + ".zst"), target, 16 * 1024));
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::set<std::string> made;
    for (std::size_t i = 0; i < images.size(); ++i) {
      ASSERT_TRUE(results[i] == "sparse" || results[i] == busy) << "round " << round << ": " << results[i];
      if (results[i] == "sparse") made.insert(images[i]);
    }
    ASSERT_FALSE(made.empty()) << "round " << round;
    ASSERT_TRUE(made.contains(get("target"))) << "round " << round << ": the target is no successful call's image";
    ASSERT_FALSE(fs::exists(temp)) << "round " << round;
  }
  EXPECT_EQ(get("victim"), "precious");
}

// A process forked while a call holds the folder's lock (from another
// thread, as a server forks helpers) shares that lock's open file: were it
// only closed, the lock would last as long as the child, and every later call
// in the folder would wait out its patience.
TEST_F(DiskIo, AChildForkedUnderTheFolderLockDoesNotKeepIt) {
  put("in.zst", compress("new content"));
  pid_t child = -1;
  set_step_hook([&](Step step, const std::string&) {
    if (step != Step::temp_judged || child != -1) return;
    child = ::fork();
    if (child == 0) {
      ::pause();  // holds what it inherited until the test ends it
      ::_exit(0);
    }
  });
  const auto done = decompress_zstd_sparse(path("in.zst"), path("target"), mib);
  set_step_hook({});
  ASSERT_GT(child, 0);
  UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int locked = ::flock(folder.get(), LOCK_EX | LOCK_NB);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(locked, 0) << "the folder stayed locked by the child";
}

TEST_F(DiskIo, TheCopysTempIsPrivateUntilItGetsTheSourcesMode) {
  put("source", noise(3 * mib));
  ASSERT_EQ(::chmod(path("source").c_str(), 0644), 0);
  const mode_t old_umask = ::umask(0);
  mode_t while_copying = 0;
  set_step_hook([&](Step step, const std::string& temp) {
    struct stat st {};
    if (step == Step::temp_created && ::stat(temp.c_str(), &st) == 0) while_copying = st.st_mode & 07777;
  });
  const auto copied = clone_or_sparse_copy(path("source"), path("target"));
  set_step_hook({});
  ::umask(old_umask);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(while_copying, 0600u);
  EXPECT_EQ(facts("target").st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace tolvane::disk
