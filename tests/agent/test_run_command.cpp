// run_command with real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agent/tools/child_process.hpp"
#include "agent/tools/run_command.hpp"
#include "json_support.hpp"
#include "sql/json/json_test_util.hpp"
#include "sql/types/text_util.hpp"
#include "storage/db/database_support.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::agent {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing_support::TempDir;
using testing_support::write_file;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not survive the change.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that was absent before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty when the variable was not set, which differs from being set to an empty value.
  std::optional<std::string> old_;
};

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is made canonical because tests compare it with what the child prints, for example
    // from pwd, where a symbolic link in the temporary path would show up as a difference.
    w_ = fs::canonical(tmp_.path()).string();
    // The limit of 10000 ms is far above what the ordinary tests need. Tests about time limits
    // build their own tool.
    tool_ = RunCommandTool::create({"echo", "sleep", "seq", "env", "ls", "sh"}, w_, 10000).value();
  }
  // Folds success and failure into one string, so a test can compare either with a literal.
  // Failures begin with "ERR ".
  std::string run(const std::string& args) {
    auto r = tool_->call(json(args));
    return r.ok() ? r.value() : "ERR " + r.error().display();
  }
  // For calls that are expected to succeed: an "ERR " text is not JSON and cannot be parsed as a
  // reply.
  sql::JsonValue reply(const std::string& args) { return json(run(args)); }

  // Declared before the tool, so the directory is removed after the tool is destroyed.
  TempDir tmp_;
  std::string w_;
  std::unique_ptr<RunCommandTool> tool_;
};

TEST_F(RunCommand, ArgumentForms) {
  const std::string ok_ab =
      R"({"exit_code":0,"stderr":"","stdout":"a b\n","timed_out":false,"truncated":false})";
  // A plain string is split on runs of whitespace: "a   b " gives the tokens a and b, which echo
  // joins with one space. The result equals that of the real array on the next line.
  EXPECT_EQ(run(R"({"program":"echo","args":"a   b "})"), ok_ab);
  EXPECT_EQ(run(R"({"program":"echo","args":["a","b"]})"), ok_ab);
  // A string that itself holds a JSON array is read as that array. The first element keeps its
  // inner space and stays one argument.
  EXPECT_EQ(reply(R"({"program":"echo","args":"[\"a b\",\"c\"]"})").find("stdout")->text(), "a b c\n");
  EXPECT_EQ(reply(R"({"program":"echo","args":"   "})").find("stdout")->text(), "\n");
  EXPECT_EQ(reply(R"({"program":"echo","args":null})").find("stdout")->text(), "\n");
  // A string that starts like an array but does not parse is refused. Splitting it would hand the
  // child the tokens "[a" and "b]".
  EXPECT_EQ(
      run(R"({"program":"echo","args":"[a b]"})"),
      "ERR bad arguments for run_command: 'args' looks like a malformed JSON array; send a real array of "
      "strings, e.g. [\"test\", \"--release\"]");
  EXPECT_EQ(run(R"({"program":"echo","args":["a",1]})"),
            "ERR bad arguments for run_command: every element of the 'args' array must be a string, e.g. "
            "[\"test\", "
            "\"--release\"]");
  for (const char* args : {R"({"program":"echo","args":5})", R"({"program":"echo","args":{}})"})
    EXPECT_EQ(run(args),
              "ERR bad arguments for run_command: 'args' must be an array of strings (e.g. [\"test\", "
              "\"--release\"]) "
              "or a single string split on whitespace into literal tokens (e.g. \"test --release\")");
  EXPECT_EQ(run(R"({"args":"x"})"), "ERR bad arguments for run_command: missing string 'program'");
}

TEST_F(RunCommand, NoShellEver) {
  // The shell syntax comes back letter for letter, which shows that the argument reached echo
  // directly.
  EXPECT_EQ(reply(R"({"program":"echo","args":["a; rm -rf x $(id) `id`"]})").find("stdout")->text(),
            "a; rm -rf x $(id) `id`\n");
  // The file gives the rm in the next call something to delete if a shell ever ran it.
  write_file(w_ + "/x", "stays");
  EXPECT_EQ(reply(R"({"program":"echo","args":"a; rm -rf x $(id) `id`"})").find("stdout")->text(),
            "a; rm -rf x $(id) `id`\n");
  EXPECT_TRUE(fs::exists(w_ + "/x"));
}

TEST_F(RunCommand, ProgramNames) {
  for (const char* name :
       {"run.CMD", "bin/ls", "ls -l", "../x", "a..b", "x.js..", "", "a\\b", "t\u00a0x", "..."})
    EXPECT_EQ(run(std::string(R"({"program":")") + name + R"("})"),
              "ERR tool run_command failed: program must be a bare basename (no path separator, no '..', no "
              "whitespace, and not a .bat/.cmd/.com/script wrapper)")
        << name;
  // A trailing dot alone is accepted, but it does not hide a wrapper suffix: "Tool.BAT." is still
  // refused. The control byte 0x7f is refused as well.
  EXPECT_FALSE(is_refused_program_name("make."));
  EXPECT_TRUE(is_refused_program_name("Tool.BAT."));
  EXPECT_TRUE(is_refused_program_name("a\x7f"));
  // A well-formed name passes the check on its form and then fails against the allowlist, which
  // the message prints in the order given at construction.
  EXPECT_EQ(run(R"({"program":"cat"})"),
            "ERR tool run_command failed: program \"cat\" not in allowlist; allowed programs: [\"echo\", "
            "\"sleep\", "
            "\"seq\", \"env\", \"ls\", \"sh\"]");
  // The allowlist is matched with letter case, so "Echo" is not "echo". The 50 characters end
  // right after "not in".
  EXPECT_EQ(run(R"({"program":"Echo"})").substr(0, 50),
            "ERR tool run_command failed: program \"Echo\" not in");
}

TEST_F(RunCommand, ExitCodesSignalsAndEncoding) {
  EXPECT_EQ(reply(R"({"program":"sh","args":["-c","exit 3"]})").find("exit_code")->text(), "3");
  // A child ended by a signal has no exit code, so the field is null. Since timed_out is false,
  // the reader can tell this from a child stopped at the time limit.
  const auto killed = reply(R"({"program":"sh","args":["-c","kill -9 $$"]})");
  EXPECT_TRUE(killed.find("exit_code")->is_null());
  EXPECT_FALSE(killed.find("timed_out")->as_bool());
  // The escape passes through two readers: JSON turns the double backslash into one, and printf
  // turns \377 into the byte 0xFF, which is not valid UTF-8.
  EXPECT_EQ(reply(R"({"program":"sh","args":["-c","printf 'a\\377b' >&2"]})").find("stderr")->text(),
            "a\xEF\xBF\xBD"
            "b");
  // One U+FFFD per maximal subpart of an ill-formed sequence; valid text whole.
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 is the start of a valid three-byte sequence, so it becomes one U+FFFD, and so does F0 9F
  // 98. C0 can start nothing, so C0 AF gives two. ED A0 80 encodes a surrogate and gives three.
  const std::vector<std::pair<std::string, std::string>> encodings = {
      {R"(h\\303\\251)", "h\xC3\xA9"},
      {R"(a\\342\\202b)", "a" + fffd + "b"},
      {R"(\\300\\257)", fffd + fffd},
      {R"(\\355\\240\\200z)", fffd + fffd + fffd + "z"},
      {R"(\\360\\237\\230)", fffd},
      {R"(ok\\360\\237\\230\\200)", "ok\xF0\x9F\x98\x80"},
  };
  for (const auto& [printf_text, expected] : encodings)
    EXPECT_EQ(reply(R"({"program":"sh","args":["-c","printf ')" + printf_text + R"('"]})").find("stdout")->text(),
              expected)
        << printf_text;
  // The reply's exact bytes: escapes, a replaced byte, both streams.
  EXPECT_EQ(run(R"({"program":"sh","args":["-c","printf 'q\"\\\\\\001\\377'; printf 'e\\n' >&2"]})"),
            "{\"exit_code\":0,\"stderr\":\"e\\n\",\"stdout\":\"q\\\"\\\\\\u0001\xEF\xBF\xBD\","
            "\"timed_out\":false,\"truncated\":false}");
  EXPECT_EQ(reply(R"({"program":"sh","args":["-c","pwd"]})").find("stdout")->text(), w_ + "\n");
  // Standard input is the null device.
  EXPECT_EQ(reply(R"({"program":"sh","args":["-c","read x; echo \"[$x]\""]})").find("stdout")->text(),
            "[]\n");
}

// The reply's bytes for output of every shape, against a reply built the
// plain way: each stream cut at the cap, decoded with one U+FFFD per
// ill-formed subpart, then escaped byte by byte.
TEST_F(RunCommand, ReplyBytesMatchThePlainForm) {
  // One MiB, the cap for each stream.
  constexpr std::size_t kCap = 1048576;
  // The cut comes before the decoding. A character split by the cap therefore ends as U+FFFD, and
  // the decoded text can be longer than the cap, because one bad byte grows to three.
  const auto stream = [&](const std::string& bytes) {
    std::string text;
    sql::append_utf8_lossy(text, std::string_view(bytes).substr(0, kCap));
    return sql::testing::escaped_byte_by_byte(text);
  };
  // Repeats the unit past the wanted size and then trims, so the last copy may be cut in the
  // middle. That is how sequences end up incomplete at the end of a stream.
  const auto repeat = [](const std::string& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  struct Case {
    const char* name;
    std::string out, err;
  };
  // The sizes sit around the cap. Exactly kCap bytes is not truncated, but one newline more on
  // standard error is. With kCap - 1 letters before it, C3 A9 keeps its first byte and loses its
  // second; with kCap - 2 NUL bytes before it, the four-byte sequence keeps two.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"NUL bytes exactly at the cap", std::string(kCap, '\0'), ""},
      {"3 MiB of NUL bytes", std::string(3 * kCap, '\0'), "\x01\x02"},
      {"every control byte", repeat(controls, kCap + 4000), repeat(controls, 333)},
      {"NUL runs between newlines, colour codes and bad bytes",
       repeat(std::string(37, '\0') + "\n\x1b[0m\xff" + std::string(15, '\x07') + "\"\\", 200000), "e\n"},
      {"ill-formed sequences among control bytes", repeat("\xC3\x00\xE2\x82\x01\xF0\x9F\x98\x80\x00\xED\xA0\x80", 70001),
       repeat("\x80\x1f", 5)},
      {"a two-byte sequence cut by the cap", std::string(kCap - 1, 'a') + "\xC3\xA9tail", ""},
      {"a four-byte sequence cut by the cap after NUL bytes", std::string(kCap - 2, '\0') + "\xF0\x9F\x98\x80", ""},
      {"standard error over the cap", "ok", std::string(kCap, '\x1e') + "\n"},
  };
  for (const Case& c : cases) {
    // The files go into the tool's working directory, so the child finds them by the bare names o
    // and e.
    write_file(w_ + "/o", c.out);
    write_file(w_ + "/e", c.err);
    // One flag covers both streams, and the comparison is strict because a stream that just fills
    // the cap has lost nothing.
    const bool truncated = c.out.size() > kCap || c.err.size() > kCap;
    const std::string want = "{\"exit_code\":0,\"stderr\":" + stream(c.err) + ",\"stdout\":" + stream(c.out) +
                             ",\"timed_out\":false,\"truncated\":" + (truncated ? "true" : "false") + "}";
    const std::string got = run(R"({"program":"sh","args":["-c","cat o; cat e >&2"]})");
    EXPECT_EQ(got.size(), want.size()) << c.name;
    // EXPECT_TRUE is used instead of EXPECT_EQ, so a mismatch does not print two strings that can
    // run to several MiB.
    EXPECT_TRUE(got == want) << c.name;
  }
  // The cut sequence, spelled out.
  write_file(w_ + "/o", std::string(kCap - 1, 'a') + "\xC3\xA9");
  // The kept byte C3 becomes the three bytes of U+FFFD, so the text is two bytes longer than the
  // cap.
  EXPECT_EQ(reply(R"({"program":"sh","args":["-c","cat o"]})").find("stdout")->text(),
            std::string(kCap - 1, 'a') + "\xEF\xBF\xBD");
}

TEST_F(RunCommand, TimeoutKillsTheChild) {
  // The child wants 5 seconds and gets 200 ms. The bound of 2500 ms leaves room for a slow machine
  // and still proves that nobody waited for the sleep to finish.
  auto quick = RunCommandTool::create({"sleep"}, w_, 200).value();
  const auto start = std::chrono::steady_clock::now();
  auto r = json(quick->call(json(R"({"program":"sleep","args":["5"]})")).value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(r.find("exit_code")->is_null());
  EXPECT_TRUE(r.find("timed_out")->as_bool());
  // A limit of zero means that time is up at once, not that there is no limit.
  auto zero = RunCommandTool::create({"sleep"}, w_, 0).value();
  EXPECT_TRUE(
      json(zero->call(json(R"({"program":"sleep","args":["1"]})")).value()).find("timed_out")->as_bool());
  // The largest limit must still let the child finish. If adding it to the current time wrapped
  // around, the deadline would already have passed.
  auto huge = RunCommandTool::create({"sh"}, w_, UINT64_MAX).value();
  EXPECT_EQ(
      json(huge->call(json(R"({"program":"sh","args":["-c","exit 0"]})")).value()).find("exit_code")->text(),
      "0");
}

TEST_F(RunCommand, OutputIsCappedNeverBlocked) {
  // The numbers 1 to 600000 with their newlines take 4088895 bytes, almost four times the cap. The
  // exit code 0 shows that the rest was still read: seq neither stalled on a full pipe nor died
  // from a closed one.
  const auto big = reply(R"({"program":"seq","args":["1","600000"]})");
  EXPECT_EQ(big.find("stdout")->text().size(), 1048576u);
  EXPECT_TRUE(big.find("truncated")->as_bool());
  EXPECT_EQ(big.find("exit_code")->text(), "0");
  // Output of exactly 1048576 bytes is complete, so the flag stays false.
  const auto exact = reply(R"({"program":"sh","args":["-c","head -c 1048576 /dev/zero | tr '\\0' a"]})");
  EXPECT_EQ(exact.find("stdout")->text().size(), 1048576u);
  EXPECT_FALSE(exact.find("truncated")->as_bool());
}

TEST_F(RunCommand, TheChildSeesNoSecrets) {
  // The names mix upper and lower case and put the telling word at the start, middle or end, so a
  // filter on exact names would not do. CARGO_TARGET_DIR contains no such word and must go too,
  // while HOME has to pass through unchanged.
  ScopedEnv a("MY_SERVICE_TOKEN", "t1"), b("db_password", "t2"), c("OpenAI_Api_Key", "t3"),
      d("REDUVEZ_KEY", "t4"), e("HOME", "/home/agent-test"), f("my_passphrase_file", "t5"),
      g("CARGO_TARGET_DIR", "/tmp/t"), h("x_secretish", "t6");
  const std::string env = reply(R"({"program":"env"})").find("stdout")->text();
  EXPECT_NE(env.find("HOME=/home/agent-test\n"), std::string::npos);
  // The search includes the equals sign, so it looks for the variable itself.
  for (const char* gone : {"MY_SERVICE_TOKEN", "db_password", "OpenAI_Api_Key", "REDUVEZ_KEY",
                           "my_passphrase_file", "CARGO_TARGET_DIR", "x_secretish"})
    EXPECT_EQ(env.find(std::string(gone) + "="), std::string::npos) << gone;
  EXPECT_EQ(std::string(std::getenv("REDUVEZ_KEY")), "t4");  // the host keeps its own
}

TEST_F(RunCommand, TheChildInheritsOnlyTheStandardDescriptors) {
  write_file(w_ + "/held-open", "");
  const int fd = ::open((w_ + "/held-open").c_str(), O_RDONLY);  // not close-on-exec
  // A number of 3 or more means the file took none of the standard descriptors, which the child
  // does receive.
  ASSERT_GE(fd, 3);
  // The descriptor must be open while the child starts, so it is closed after this call. The
  // listing shows the targets of the links, and an inherited file would appear by name.
  const std::string listing =
      reply(R"({"program":"sh","args":["-c","ls -l /proc/$$/fd"]})").find("stdout")->text();
  ::close(fd);
  EXPECT_EQ(listing.find("held-open"), std::string::npos) << listing;
  // Finding standard input proves that the listing worked. Without it, an empty listing would pass
  // the check above.
  EXPECT_NE(listing.find(" 0 -> /dev/null"), std::string::npos) << listing;
}

TEST_F(RunCommand, AnOpenDatabaseStaysOutOfTheChild) {
  const std::string dir = w_ + "/db";
  fs::create_directory(dir);
  auto db = storage::db_testing::create_db(dir + "/agent.db", "pw", true);
  // If the database were not open in this process, its absence from the child would prove nothing.
  ASSERT_TRUE(storage::db_testing::process_has_open(dir + "/agent.db"));
  const std::string listing =
      reply(R"({"program":"ls","args":["-l","/proc/self/fd"]})").find("stdout")->text();
  // Searching for the directory and not the file also catches other files kept beside the
  // database.
  EXPECT_EQ(listing.find(dir), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1 -> pipe:"), std::string::npos) << listing;
}

TEST_F(RunCommand, OnlyAbsolutePathEntriesAreSearched) {
  // Each copy of the script prints the directory it lies in, so the output tells which copy was
  // run.
  const std::string script = "#!/bin/sh\necho ";
  for (const std::string& dir : {w_, w_ + "/bin", w_ + "/abs"}) {
    fs::create_directories(dir);
    write_file(dir + "/t", script + dir + "\n");
    fs::permissions(dir + "/t", fs::perms::owner_all);
  }
  auto tool = RunCommandTool::create({"t", "missing-program"}, w_, 5000).value();
  {
    // The leading colon makes an empty entry, which by custom means the current directory, and
    // "bin" is relative to it. Both places hold a program t, yet the one in the absolute entry
    // runs. PATH is set after the tool was built, so it is read at the call.
    ScopedEnv path("PATH", (":bin:" + w_ + "/abs").c_str());
    EXPECT_EQ(json(tool->call(json(R"({"program":"t"})")).value()).find("stdout")->text(), w_ + "/abs\n");
  }
  {
    // With no absolute entry left, the program counts as not found, although the working directory
    // holds a copy.
    ScopedEnv path("PATH", ".:bin");
    EXPECT_EQ(tool->call(json(R"({"program":"t"})")).error().display(),
              "tool run_command failed: spawn t: No such file or directory");
  }
  EXPECT_EQ(tool->call(json(R"({"program":"missing-program"})")).error().display(),
            "tool run_command failed: spawn missing-program: No such file or directory");
}

TEST_F(RunCommand, BackgroundProcessHoldingThePipe) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep it started inherits the output pipe and keeps it open
  // for 5 seconds. The call waits about two seconds for the pipe to end and then returns with what
  // it has, so the time must fall between the two bounds. Giving up on the pipe does not count as
  // truncation.
  const auto r = reply(R"({"program":"sh","args":["-c","sleep 5 & exit 0"]})");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(r.find("stdout")->text(), "");
  EXPECT_FALSE(r.find("truncated")->as_bool());
  EXPECT_EQ(r.find("exit_code")->text(), "0");
}

TEST_F(RunCommand, ConstructionAndDeclarations) {
  // The second "git" is dropped and the order of first appearance is kept.
  auto dup = RunCommandTool::create({"git", "git", "make"}, w_, 1500).value();
  EXPECT_EQ(dup->allowed_programs(), (std::vector<std::string>{"git", "make"}));
  const ToolPermissions p = dup->permissions();
  ASSERT_TRUE(p.exec.has_value());
  EXPECT_EQ(p.exec->timeout_ms, 1500u);
  EXPECT_EQ(p.exec->working_dir, w_);
  EXPECT_FALSE(p.filesystem.has_value());
  // The tool declares no file access of its own but still counts as able to write, since the
  // programs it runs may do so. Goals that forbid writing depend on this answer.
  EXPECT_TRUE(p.can_write());
  EXPECT_EQ(RunCommandTool::create({"./x"}, w_, 1).error().display(),
            "tool run_command failed: allowed program \"./x\" must be a bare basename");
  // The tab is shown as \t in the message, so a name with control characters stays readable on one
  // line.
  EXPECT_EQ(RunCommandTool::create({"a\tb"}, w_, 1).error().display(),
            "tool run_command failed: allowed program \"a\\tb\" must be a bare basename");
  EXPECT_EQ(
      RunCommandTool::create({"x"}, w_ + "/nope", 1).error().display(),
      "tool run_command failed: working dir " + w_ + "/nope is not resolvable: No such file or directory");
  const ToolSpec spec = tool_->spec();
  EXPECT_EQ(spec.name, "run_command");
  const std::string args_description =
      spec.input_schema.find("properties")->find("args")->find("description")->text();
  // Pins the length of the text that the model sees, so that an edit to it does not go unnoticed.
  EXPECT_EQ(args_description.size(), 430u);
}

}  // namespace
}  // namespace viduvurar::agent
