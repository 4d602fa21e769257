// The build step that turns res/strings.txt into the string table: accepted lines, escapes,
// and the errors that stop the build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// One finished run of the generator: how the process ended and the two files it may have left
// behind.
struct GenRun
{
    // A run that did not end by a normal exit is stored as -1, which matches neither the 0 nor the
    // 1 that the tests expect.
    int exitCode;
    std::string output; // the generated source
    std::string errors;
};

// Runs the real generator through the shell on the given table text and collects what it wrote.
// Each call starts with a fresh input file and deletes its directory at the end, so calls in one
// process don't see each other's results.
GenRun Generate(const std::string& strings)
{
    // The process id keeps test processes that run at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("string_table_gen_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Binary mode keeps bytes such as \r\n as given. The temporary stream closes at the end of
    // this statement, so the file is complete before the generator reads it.
    std::ofstream(dir / "strings.txt", std::ios::binary) << strings;
    // An output left from an earlier run would otherwise pass for the result of a run that wrote
    // nothing.
    fs::remove(dir / "out.cpp");
    std::string cmd = std::string(STRING_TABLE_GEN) + " " + (dir / "strings.txt").string() + " /res/resource.h " +
                      (dir / "out.cpp").string() + " 2> " + (dir / "errors.txt").string();
    int status = std::system(cmd.c_str());
    GenRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, {}};
    std::stringstream out, err;
    // If the generator wrote no file, nothing is inserted and the string stays empty, which the
    // rejection tests depend on.
    out << std::ifstream(dir / "out.cpp").rdbuf();
    err << std::ifstream(dir / "errors.txt").rdbuf();
    r.output = out.str();
    r.errors = err.str();
    fs::remove_all(dir);
    return r;
}

TEST(StringTableGen, WritesOneCasePerText)
{
    GenRun r = Generate("# comment\n"
                     "\n"
                     "// another comment\n"
                     "IDS_A \"plain\"\n"
                     "  IDS_B\t\"tab\\tquote\\\" backslash\\\\ line\\n\"  \r\n"
                     "61211 \"by number\"\n"
                     "IDS_C \"octal \\101\\x42 question?\"\n"
                     "IDS_EMPTY \"\"\n"
                     "IDS_UTF8 \"Gr\xC3\xBC\xC3\x9F\"\n");
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_NE(r.output.find("#include \"/res/resource.h\""), std::string::npos);
    EXPECT_NE(r.output.find("case IDS_A:"), std::string::npos);
    EXPECT_NE(r.output.find("return \"plain\";"), std::string::npos);
    // Control characters come out as three-digit octal, tab as \011 and newline as \012, while
    // quotes and backslashes keep a backslash.
    EXPECT_NE(r.output.find("return \"tab\\011quote\\\" backslash\\\\ line\\012\";"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("case 61211:"), std::string::npos);
    // Octal 101 is 65, an A, and hex 42 is 66, a B. Both are decoded and written as plain letters,
    // but the question mark becomes \077.
    EXPECT_NE(r.output.find("return \"octal AB question\\077\";"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("*length = 0;\n        return \"\";"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("return \"Gr\\303\\274\\303\\237\";"), std::string::npos) << r.output;
}

struct BadCase
{
    const char* name;
    const char* line;
    const char* message;
};

class StringTableGenRejects : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(StringTableGenRejects, WithFileAndLine)
{
    const BadCase& c = GetParam();
    GenRun r = Generate(std::string("IDS_OK \"fine\"\n") + c.line + "\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.errors.find("strings.txt:2: error: "), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
    EXPECT_EQ(r.output, "") << "no table is written when a line is bad";
}

// Each message is a fragment specific to its rule, so a line refused for another reason fails the
// test. Octal 777 is 511, too large for a byte.
const BadCase kBadCases[] = {
    {"no_text", "IDS_X", "expected a blank"},
    {"unquoted_text", "IDS_X text", "expected a quoted text"},
    {"unclosed_quote", "IDS_X \"text", "no closing quote"},
    {"unknown_escape", "IDS_X \"a\\qb\"", "unknown escape \\q"},
    {"short_hex_escape", "IDS_X \"\\x4\"", "two hex digits"},
    {"octal_above_255", "IDS_X \"\\777\"", "octal escape"},
    {"trailing_text", "IDS_X \"a\" b", "unexpected characters"},
    {"bad_id", "1X \"a\"", "bad string id"},
    {"not_an_id", "-IDS \"a\"", "expected a string id"},
    {"id_twice", "IDS_OK \"again\"", "already has a text on line 1"},
};

INSTANTIATE_TEST_SUITE_P(StringTableGen, StringTableGenRejects, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

} // namespace
