// The registry over hive files: keys, typed values, Windows error codes, the file format, hives
// that may not be written or cannot be parsed, and writers in two processes.
#include "win/registry.h"

#include "win/winfile_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sys/wait.h>

using namespace winfile_test;

namespace {

// Tests the registry functions over hive files in the folder named by BEXOR_REGISTRY, where the
// machine root is kept in system.reg and the user root in user.reg. The fixture points that
// variable at the test's own folder, and its Create and Open helpers record handles so that
// TearDown can close them before the folder is removed. Tests act through the API, then query
// again or compare the hive's text, which covers both the return codes and the file format.
// Parameterized tests run the value types and the choice of registry folder. Some checks run in
// child processes, to lose privileges or to write from two processes at once.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = TestDir("registry");
        ASSERT_FALSE(m_dir.empty());
        ::setenv("BEXOR_REGISTRY", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        // A test that closes a recorded handle itself has to take it out of this list first.
        // Results are ignored because the key behind a handle may be deleted by now.
        for (HKEY k : m_open)
            (void)RegCloseKey(k);
        RemoveTree(m_dir);
    }

    std::string Hive(const char* name = "system.reg") const { return m_dir + "/" + name; }

    // Creates the key or opens an existing one, and records the handle. It uses EXPECT because
    // gtest's fatal assertions work only in functions returning void, so after a failure the
    // caller goes on with a null handle.
    HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &k, nullptr),
                  ERROR_SUCCESS)
            << path;
        m_open.push_back(k);
        return k;
    }

    // Hands the error code back so that tests can expect failures, and records only handles that
    // were really opened.
    LONG Open(HKEY root, const char* path, REGSAM sam, HKEY* k)
    {
        LONG r = RegOpenKeyEx(root, path, 0, sam, k);
        if (r == ERROR_SUCCESS)
            m_open.push_back(*k);
        return r;
    }

    // The size counts the terminating NUL, as Windows expects for strings: "abc" is passed as 4
    // bytes.
    static LONG SetSz(HKEY k, const char* name, const std::string& text)
    {
        return RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1));
    }
    static LONG SetDword(HKEY k, const char* name, DWORD v)
    {
        return RegSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    // The stored bytes and type, or the error.
    static LONG Query(HKEY k, const char* name, std::string& data, DWORD& type)
    {
        // Asks for the size with a null buffer first, then reads into a string of exactly that
        // size. An error in the first call is returned with data unchanged.
        DWORD size = 0;
        LONG r = RegQueryValueEx(k, name, nullptr, &type, nullptr, &size);
        if (r != ERROR_SUCCESS)
            return r;
        data.assign(size, '\0');
        r = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size);
        return r;
    }

    std::string m_dir;
    std::vector<HKEY> m_open;
};

TEST_F(RegistryTest, CreateOpenAndCase)
{
    HKEY k = nullptr;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // A failed open must leave no handle behind.
    EXPECT_EQ(k, nullptr);
    EXPECT_TRUE(ListDir(m_dir).empty()) << "reading creates nothing";

    DWORD disp = 0;
    HKEY c = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo\\Marlo Sorvanic Bexor", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &c, &disp),
              ERROR_SUCCESS);
    m_open.push_back(c);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // Another case and a trailing backslash still name the same key, so it is opened and not
    // created a second time. c was recorded above before being overwritten here.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\MARLO\\marlo sorvanic bexor\\", 0, nullptr, 0, KEY_READ,
                             nullptr, &c, &disp),
              ERROR_SUCCESS);
    m_open.push_back(c);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);

    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "software\\marlo", KEY_READ, &k), ERROR_SUCCESS);
    char name[64];
    // Goes in as the buffer's capacity and comes back as the name's length without the NUL, 20
    // here.
    DWORD len = sizeof name;
    ASSERT_EQ(RegEnumKeyEx(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Marlo Sorvanic Bexor") << "case kept as created";
    EXPECT_EQ(len, 20u);

    // The user's hive is a different file.
    EXPECT_EQ(Open(HKEY_CURRENT_USER, "SOFTWARE\\Marlo", KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    // A user.reg made by the failed open above would be a third name.
    EXPECT_EQ(ListDir(m_dir).size(), 2u) << "system.reg and its lock file";
}

TEST_F(RegistryTest, BadPathsAndHandles)
{
    HKEY k = nullptr;
    // A leading or doubled backslash leaves an empty part in the path and is refused, unlike the
    // trailing one accepted in the test above.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "A\\\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    HKEY a = Create(HKEY_LOCAL_MACHINE, "A");
    // The test closes this handle itself, so TearDown must not close it again.
    m_open.pop_back();
    EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(a, "x", 1), ERROR_INVALID_HANDLE);
    // Closing a predefined root reports success, though it was never opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// One value as stored and as read back. The rows give explicit lengths because the data contains
// NUL bytes. The two differ only where a string came without its terminator.
struct QueryCase {
    const char* name;
    DWORD type;
    std::string data;      // as passed to RegSetValueEx
    std::string expected;  // as read back
};

class RegistryQueryTest : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

// Sizes, ERROR_MORE_DATA and the size query, for every type.
TEST_P(RegistryQueryTest, SizesAndMoreData)
{
    const QueryCase& c = GetParam();
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Test");
    ASSERT_EQ(RegSetValueEx(k, "Value", 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                            static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
    const auto need = static_cast<DWORD>(c.expected.size());

    DWORD type = 0, size = 0;
    // Without a buffer the call succeeds and reports type and size. The name is looked up in three
    // spellings in this test, since value names ignore case.
    EXPECT_EQ(RegQueryValueEx(k, "value", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, need);

    // Eight spare bytes with a known pattern show whether the call writes past the size it was
    // given.
    std::vector<BYTE> buf(need + 8, 0xEE);
    size = need;
    EXPECT_EQ(RegQueryValueEx(k, "VALUE", nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), c.expected);
    EXPECT_EQ(buf[need], 0xEE);

    // One byte too few must fail but still report the full size and the type, so that a caller can
    // allocate and retry. Empty data is left out because 0 - 1 would wrap to the largest DWORD.
    if (need > 0) {
        size = need - 1;
        type = 0;
        EXPECT_EQ(RegQueryValueEx(k, "Value", nullptr, &type, buf.data(), &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, need);
        EXPECT_EQ(type, c.type);
    }
    // A buffer without a size is refused, as the call could not know how much fits.
    EXPECT_EQ(RegQueryValueEx(k, "Value", nullptr, nullptr, buf.data(), nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueEx(k, "Other", nullptr, &type, buf.data(), &size), ERROR_FILE_NOT_FOUND);
}

// REG_SZ "abc" passed as 3 bytes reads back as 4, and an empty string reads back as a single NUL.
// Other data is left as given: two bytes stored as REG_DWORD stay two and are not padded to four.
const QueryCase kQueryCases[] = {
    {"Dword", REG_DWORD, std::string("\x0f\x00\x00\xff", 4), std::string("\x0f\x00\x00\xff", 4)},
    {"StringCountsItsNul", REG_SZ, std::string("abc\0", 4), std::string("abc\0", 4)},
    {"StringWithoutNulGetsOne", REG_SZ, "abc", std::string("abc\0", 4)},
    {"EmptyString", REG_SZ, "", std::string("\0", 1)},
    {"Binary", REG_BINARY, std::string("\x01\x00\xff", 3), std::string("\x01\x00\xff", 3)},
    {"EmptyBinary", REG_BINARY, "", ""},
    {"ExpandString", REG_EXPAND_SZ, std::string("%HOME%\0", 7), std::string("%HOME%\0", 7)},
    {"MultiString", REG_MULTI_SZ, std::string("a\0b\0\0", 5), std::string("a\0b\0\0", 5)},
    {"Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
     std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
    {"ShortDword", REG_DWORD, std::string("\x01\x02", 2), std::string("\x01\x02", 2)},
};

INSTANTIATE_TEST_SUITE_P(Types, RegistryQueryTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A value stored as a string where a DWORD is expected reports its type and does not fit.
TEST_F(RegistryTest, DwordStoredAsStringReadsAsString)
{
    HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo\\Marlo Sorvanic Bexor");
    // The text is 0xFF00000F in decimal. Its 10 digits and NUL make 11 bytes, which do not fit in
    // the 4-byte DWORD offered below.
    ASSERT_EQ(SetSz(k, "TraceError", "4278190095"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k, "TraceWarning", 0xFF00000F), ERROR_SUCCESS);
    DWORD value = 0xFF00000F, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueEx(k, "TraceError", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 11u);
    value = 0;
    // The failed query set size to 11, so it has to go back to the real capacity first.
    size = sizeof value;
    EXPECT_EQ(RegQueryValueEx(k, "TraceWarning", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 0xFF00000Fu);
}

TEST_F(RegistryTest, DefaultValueAndValueNamedAt)
{
    HKEY k = Create(HKEY_LOCAL_MACHINE, "K");
    // A null name and an empty one both mean the key's default value. The hive file writes that as
    // a bare @, so a value really named "@" must be kept apart from it.
    ASSERT_EQ(SetSz(k, nullptr, "default"), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k, "@", "at"), ERROR_SUCCESS);
    std::string data;
    DWORD type = 0;
    ASSERT_EQ(Query(k, "", data, type), ERROR_SUCCESS);
    EXPECT_EQ(data, std::string("default\0", 8));
    ASSERT_EQ(Query(k, "@", data, type), ERROR_SUCCESS);
    EXPECT_EQ(data, std::string("at\0", 3));
}

// The writer's text form is Wine's.
TEST_F(RegistryTest, HiveFileFormat)
{
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Marlo");
    ASSERT_EQ(SetDword(k, "TraceError", 0xFF00000F), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k, "TraceFile", "C:\\t \"q\""), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k, nullptr, "d"), ERROR_SUCCESS);
    const BYTE bin[] = {1, 2, 0xAB};
    ASSERT_EQ(RegSetValueEx(k, "Bin", 0, REG_BINARY, bin, 3), ERROR_SUCCESS);
    // The user root has a file of its own, so this key must not show up in system.reg.
    Create(HKEY_CURRENT_USER, "Software\\Empty");
    // The key in between, Software, gets its own header although it has no values. Values stand in
    // the order they were set, a DWORD has eight lower-case hex digits, and backslashes and quotes
    // are escaped. Each pair of backslashes in the C++ literal is one in the file.
    EXPECT_EQ(ReadFile(Hive()),
              "WINE REGISTRY Version 2\n"
              ";; All keys relative to \\\\Machine\n"
              "\n"
              "[Software]\n"
              "\n"
              "[Software\\\\Marlo]\n"
              "\"TraceError\"=dword:ff00000f\n"
              "\"TraceFile\"=\"C:\\\\t \\\"q\\\"\"\n"
              "@=\"d\"\n"
              "\"Bin\"=hex:01,02,ab\n"
              "\n");
    // A key without values is still written, or it would be gone at the next read.
    EXPECT_EQ(ReadFile(Hive("user.reg")),
              "WINE REGISTRY Version 2\n"
              ";; All keys relative to \\\\User\\\\Current\n"
              "\n"
              "[Software]\n"
              "\n"
              "[Software\\\\Empty]\n"
              "\n");
}

// A hive as Wine writes it: time stamps, '#' lines, typed strings, hex data over several lines.
TEST_F(RegistryTest, ReadsWineHive)
{
    // The number in brackets is the registry type: str(2) is REG_EXPAND_SZ and hex(7) is
    // REG_MULTI_SZ. A backslash at the end of a line continues the hex data on the next one. The
    // \x escapes in U are character codes, 00e4 and 0041.
    WriteFile(Hive(), "WINE REGISTRY Version 2\n"
                      ";; All keys relative to \\\\Machine\n"
                      "\n"
                      "#arch=win64\n"
                      "\n"
                      "[Software\\\\Classes\\\\CLSID\\\\{1}\\\\InprocServer32] 1700000000\n"
                      "#time=1d9a0b1c2d3e4f5\n"
                      "@=\"/usr/lib/x.so\"\n"
                      "\"ThreadingModel\"=\"Both\"\n"
                      "\"Path\"=str(2):\"%HOME%\\\\x\"\n"
                      "\"Multi\"=hex(7):61,00,62,00,\\\n"
                      "  00,00\n"
                      "\"N\"=dword:0000000f\n"
                      "\"U\"=\"\\x00e4\\x0041\"\n");
    HKEY k = nullptr;
    // The classes root leads to Software\Classes in the machine hive, and "clsid" matches in any
    // case.
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, "clsid\\{1}\\InprocServer32", KEY_READ, &k), ERROR_SUCCESS);
    // Expected results as bytes. The expandable string keeps %HOME% as text, and code 00e4 comes
    // back as UTF-8, C3 A4. That literal is split because the A after it is a hex digit and would
    // join the escape.
    struct {
        const char* name;
        DWORD type;
        std::string data;
    } rows[] = {
        {"", REG_SZ, std::string("/usr/lib/x.so\0", 14)},
        {"threadingmodel", REG_SZ, std::string("Both\0", 5)},
        {"Path", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
        {"Multi", REG_MULTI_SZ, std::string("a\0b\0\0\0", 6)},
        {"N", REG_DWORD, std::string("\x0f\0\0\0", 4)},
        {"U", REG_SZ, std::string("\xC3\xA4" "A\0", 4)},
    };
    for (const auto& r : rows) {
        std::string data;
        DWORD type = 0;
        EXPECT_EQ(Query(k, r.name, data, type), ERROR_SUCCESS) << r.name;
        EXPECT_EQ(type, r.type) << r.name;
        EXPECT_EQ(data, r.data) << r.name;
    }
}

// Names and data with any characters survive the file.
TEST_F(RegistryTest, AnyCharactersRoundTrip)
{
    // Each string serves as value name, as data and, where possible, as key name. "@" and the
    // empty name are both here because the file writes the default value with @.
    const std::string odd[] = {
        "quote \" and backslash \\",
        "line\nbreak and \r return",
        "tab\there",
        "brackets ] [ and = sign",
        "non-ASCII \xC3\xA4\xE2\x82\xAC",
        "not UTF-8 \xFF\xFE",
        "control \x01\x1F\x7F",
        "ends with backslash \\",
        "@",
        "",
    };
    HKEY root = Create(HKEY_CURRENT_USER, "Software\\Odd");
    for (size_t i = 0; i < std::size(odd); ++i) {
        ASSERT_EQ(SetSz(root, odd[i].c_str(), odd[i] + "!"), ERROR_SUCCESS) << i;
        // Has a NUL in the middle and none at the end, so it must come back complete with one NUL
        // added: 9 extra bytes go in and 10 come out.
        std::string data = odd[i] + std::string("\0embedded", 9);
        ASSERT_EQ(RegSetValueEx(root, ("bin" + odd[i]).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        // A backslash separates the parts of a path and cannot belong to a key name, and an empty
        // path would name the parent key itself.
        if (!odd[i].empty() && odd[i].find('\\') == std::string::npos)
            Create(root, odd[i].c_str());
    }
    for (size_t i = 0; i < std::size(odd); ++i) {
        std::string data;
        DWORD type = 0;
        ASSERT_EQ(Query(root, odd[i].c_str(), data, type), ERROR_SUCCESS) << i;
        EXPECT_EQ(data, odd[i] + "!" + std::string(1, '\0')) << i;
        ASSERT_EQ(Query(root, ("bin" + odd[i]).c_str(), data, type), ERROR_SUCCESS) << i;
        EXPECT_EQ(data, odd[i] + std::string("\0embedded\0", 10)) << i;
        if (!odd[i].empty() && odd[i].find('\\') == std::string::npos) {
            HKEY sub = nullptr;
            EXPECT_EQ(Open(root, odd[i].c_str(), KEY_READ, &sub), ERROR_SUCCESS) << i;
        }
    }
    // Every value is on one line of its own.
    std::string text = ReadFile(Hive("user.reg"));
    size_t valueLines = 0;
    // Counts lines that begin with a quote. The step of one moves past the line break just found,
    // so the next search finds the next line.
    for (size_t pos = 0; (pos = text.find("\n\"", pos)) != std::string::npos; ++pos)
        ++valueLines;
    // 10 strings with two values each make 20. The default value starts with @= and not with a
    // quote, so it is added separately: 19 + 1.
    EXPECT_EQ(valueLines + (text.find("\n@=") != std::string::npos), 2 * std::size(odd));
}

TEST_F(RegistryTest, Deletes)
{
    HKEY a = Create(HKEY_LOCAL_MACHINE, "A");
    Create(HKEY_LOCAL_MACHINE, "A\\B\\C");
    ASSERT_EQ(SetDword(a, "v", 1), ERROR_SUCCESS);

    // RegDeleteKey removes only keys without subkeys, so C has to go before B. Paths may start
    // from a root or from an open key.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "A\\X"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(a, "b\\c"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(a, "B"), ERROR_SUCCESS);
    HKEY k = nullptr;
    EXPECT_EQ(Open(a, "B", KEY_READ, &k), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(RegDeleteValue(a, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(a, "v"), ERROR_FILE_NOT_FOUND);

    // The tree deletion below happens while this handle is open.
    HKEY c = Create(HKEY_LOCAL_MACHINE, "A\\B\\C");
    ASSERT_EQ(SetDword(c, "w", 2), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "a"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "a"), ERROR_FILE_NOT_FOUND);
    DWORD type = 0;
    // The handle is still valid but its key is gone, which has its own code, distinct from that of
    // a closed handle or a missing value.
    EXPECT_EQ(RegQueryValueEx(c, "w", nullptr, &type, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(c, "w", 3), ERROR_KEY_DELETED);

    HKEY d = Create(HKEY_LOCAL_MACHINE, "D\\E");
    HKEY dd = Create(HKEY_LOCAL_MACHINE, "D");
    ASSERT_EQ(SetDword(dd, "x", 1), ERROR_SUCCESS);
    // With a null path the key itself stays and loses its values and subkeys. So dd then reports a
    // missing value, while d, the handle of its child E, reports a deleted key.
    EXPECT_EQ(RegDeleteTree(dd, nullptr), ERROR_SUCCESS) << "empties the key itself";
    EXPECT_EQ(RegQueryValueEx(dd, "x", nullptr, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(d, "x", nullptr, &type, nullptr, nullptr), ERROR_KEY_DELETED);
    // An empty path here means the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, AccessRightsOfHandle)
{
    Create(HKEY_LOCAL_MACHINE, "A");
    HKEY r = nullptr;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "A", KEY_READ, &r), ERROR_SUCCESS);
    // The rights asked for at opening belong to the handle: the key was created with full access,
    // but this handle may only read.
    EXPECT_EQ(SetDword(r, "v", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(r, "v"), ERROR_ACCESS_DENIED);
    HKEY w = nullptr;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "A", KEY_WRITE, &w), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(w, "v", 1), ERROR_SUCCESS);
    DWORD type = 0;
    // KEY_WRITE does not include reading, not even of the value just written through the same
    // handle.
    EXPECT_EQ(RegQueryValueEx(w, "v", nullptr, &type, nullptr, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ClassesRootIsMachineSoftwareClasses)
{
    HKEY k = Create(HKEY_CLASSES_ROOT, "CLSID\\{8F3A}\\InprocServer32");
    ASSERT_EQ(SetSz(k, nullptr, "/opt/plugin.so"), ERROR_SUCCESS);
    HKEY m = nullptr;
    // The same key seen from the machine root, with the letters in braces in another case.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{8f3a}\\InprocServer32", KEY_READ, &m),
              ERROR_SUCCESS);
    std::string data;
    DWORD type = 0;
    ASSERT_EQ(Query(m, nullptr, data, type), ERROR_SUCCESS);
    EXPECT_EQ(data, std::string("/opt/plugin.so\0", 15));
    EXPECT_NE(ReadFile(Hive()).find("[Software\\\\Classes\\\\CLSID\\\\{8F3A}\\\\InprocServer32]"), std::string::npos);
    // Deleting through one root must be seen through the other, since both lead to the same stored
    // key.
    EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID\\{8F3A}"), ERROR_SUCCESS);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{8F3A}", KEY_READ, &m), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, Enumeration)
{
    HKEY k = Create(HKEY_CURRENT_USER, "E");
    // Created out of order on purpose: subkeys are listed sorted without regard to case, while
    // values below come in the order they were set.
    for (const char* n : {"beta", "Alpha", "gamma"})
        Create(k, n);
    ASSERT_EQ(SetDword(k, "second", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k, "First", "1"), ERROR_SUCCESS);

    std::vector<std::string> keys;
    char name[16];
    DWORD len = 0;
    for (DWORD i = 0;; ++i) {
        len = sizeof name;
        LONG r = RegEnumKeyEx(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        // Fatal, because with another error the loop would never see ERROR_NO_MORE_ITEMS and would
        // not end.
        ASSERT_EQ(r, ERROR_SUCCESS);
        keys.emplace_back(name, len);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // "Alpha" needs 6 bytes with its NUL, so 5 is one too few.
    len = 5;
    EXPECT_EQ(RegEnumKeyEx(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD type = 0, size = 0;
    BYTE data[8];
    len = sizeof name;
    size = sizeof data;
    ASSERT_EQ(RegEnumValue(k, 0, name, &len, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, "second");
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    len = sizeof name;
    // "1" is stored as 2 bytes with its NUL. One byte of space gives an error and the size needed.
    size = 1;
    EXPECT_EQ(RegEnumValue(k, 1, name, &len, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 2u);
    len = sizeof name;
    // Two values have indexes 0 and 1, so index 2 is past the end.
    EXPECT_EQ(RegEnumValue(k, 2, name, &len, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// A hive file without write permission refuses every writer; readers still work.
TEST_F(RegistryTest, ReadOnlyHiveDeniesWriters)
{
    HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo\\Marlo Sorvanic Bexor");
    ASSERT_EQ(SetDword(k, "TraceInfo", 5), ERROR_SUCCESS);
    ASSERT_EQ(::chmod(Hive().c_str(), 0444), 0);
    const std::string before = ReadFile(Hive());

    // k was opened with full access before the mode changed, so the file is checked at each write
    // and not only when a key is opened.
    EXPECT_EQ(SetDword(k, "TraceInfo", 6), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(k, "TraceInfo"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_ACCESS_DENIED);
    HKEY w = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo\\Marlo Sorvanic Bexor", 0, KEY_WRITE, &w),
              ERROR_ACCESS_DENIED);
    // Asks only for read access but would have to add the key to the file. The call after it names
    // an existing key and is refused for the write access it asks for.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &w, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &w,
                             nullptr),
              ERROR_ACCESS_DENIED);

    HKEY r = nullptr;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marlo\\Marlo Sorvanic Bexor", KEY_READ, &r), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueEx(r, "TraceInfo", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(ReadFile(Hive()), before);

    // The other hive is not affected.
    HKEY u = Create(HKEY_CURRENT_USER, "Software\\Marlo Sorvanic\\Bexor\\Bexor");
    EXPECT_EQ(SetDword(u, "Installed", 1), ERROR_SUCCESS);
}

// A hive that cannot be parsed is reported and left byte for byte; nobody gets an empty one.
TEST_F(RegistryTest, CorruptHiveIsLeftIntact)
{
    // In order: a wrong first line, a DWORD that is not hex, a value before any key, a key header
    // without its closing bracket, a name without its closing quote, and a NUL byte inside a
    // string. The last one needs its length of 36 given, or the text would end at the NUL.
    const std::string texts[] = {
        "not a registry file\n",
        "WINE REGISTRY Version 2\n[Software\\\\Marlo]\n\"TraceError\"=dword:xyz\n",
        "WINE REGISTRY Version 2\n\"Orphan\"=\"value outside a key\"\n",
        "WINE REGISTRY Version 2\n[Software\\\\Marlo\n",
        "WINE REGISTRY Version 2\n[A]\n\"unterminated=\"x\n",
        std::string("WINE REGISTRY Version 2\n[A]\n\"x\"=\"\0\"\n", 36),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        WriteFile(Hive(), text);
        ::testing::internal::CaptureStderr();
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Marlo", 0, KEY_READ, &k), ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Marlo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                 nullptr),
                  ERROR_BADDB);
        // The root serves as an open key, so writing, deleting and querying are tried without an
        // open that succeeded first.
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "x", 1), ERROR_BADDB);
        EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, nullptr), ERROR_BADDB);
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueEx(HKEY_LOCAL_MACHINE, "x", nullptr, &type, nullptr, nullptr), ERROR_BADDB);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(Hive()), std::string::npos) << err;
        // Five calls fail on the same contents but print one line between them. Each new text in
        // the loop is reported afresh.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "reported once: " << err;
        EXPECT_EQ(ReadFile(Hive()), text);
    }
    HKEY u = Create(HKEY_CURRENT_USER, "Software");
    EXPECT_EQ(SetDword(u, "x", 1), ERROR_SUCCESS) << "the other hive works";
}

// A hive the user may not read, or a folder in place of the hive file, is never replaced.
TEST_F(RegistryTest, UnreadableHiveIsLeftIntact)
{
    HKEY k = Create(HKEY_LOCAL_MACHINE, "Software");
    ASSERT_EQ(SetDword(k, "x", 1), ERROR_SUCCESS);
    const std::string before = ReadFile(Hive());
    // The child may create files in this folder, so the refusals it gets come from the hive's own
    // mode.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Hive().c_str(), 0), 0);
    std::string shared = MakeTempDir("/tmp", "bexor-registry-");
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // The child reaches the hive folder through a path every user may walk.
    std::string link = shared + "/registry";
    ASSERT_EQ(::symlink(m_dir.c_str(), link.c_str()), 0);
    // Returns 1 if opening for reading was not denied, 2 if the write was not, and 0 if both were.
    int result = RunUnprivileged([&] {
        ::setenv("BEXOR_REGISTRY", link.c_str(), 1);
        HKEY r = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &r) != ERROR_ACCESS_DENIED)
            return 1;
        DWORD v = 2;
        if (RegSetValueEx(HKEY_LOCAL_MACHINE, "y", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
            ERROR_ACCESS_DENIED)
            return 2;
        return 0;
    });
    ::chmod(Hive().c_str(), 0644);
    RemoveTree(shared);
    // The function above returns 0, 1 or 2, so 100 comes from RunUnprivileged itself. Without
    // root, a result of 1 means that the hive was not really unreadable.
    if (result == 100 || (::geteuid() != 0 && result == 1))
        GTEST_SKIP() << "the hive cannot be made unreadable here";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(Hive()), before);

    // Second case: a folder takes the place of the hive file. It counts as a bad database and not
    // as a missing hive that could be created.
    RemoveTree(Hive());
    ASSERT_EQ(::mkdir(Hive().c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, "x", 1), ERROR_BADDB);
    HKEY r = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &r), ERROR_BADDB);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(Hive().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(RegistryTest, FolderCreatedOnFirstWrite)
{
    std::string nested = m_dir + "/a/b";
    ::setenv("BEXOR_REGISTRY", nested.c_str(), 1);
    HKEY k = nullptr;
    // A missing folder reads as an empty registry and is not created by reading.
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(ListDir(m_dir).empty());
    // The first write has to make both missing levels, a and b, before it can store user.reg.
    HKEY c = Create(HKEY_CURRENT_USER, "Software");
    EXPECT_EQ(SetDword(c, "x", 1), ERROR_SUCCESS);
    EXPECT_FALSE(ReadFile(nested + "/user.reg").empty());
}

TEST_F(RegistryTest, WriteKeepsPermissionsAndLeavesNoTemporaryFile)
{
    HKEY k = Create(HKEY_CURRENT_USER, "Software");
    // The hive exists only after the key is created, so its mode is changed here and the next
    // write has to keep it.
    ASSERT_EQ(::chmod(Hive("user.reg").c_str(), 0640), 0);
    ASSERT_EQ(SetDword(k, "x", 1), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat(Hive("user.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto names = ListDir(m_dir);
    // Sorted because directory entries come in no fixed order. The lock file stays beside the hive
    // after a write.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"user.reg", "user.reg.lock"}));
}

// A null entry means that the variable is unset. That is different from an empty string, which is
// a variable set to nothing.
struct FolderCase {
    const char* name;
    const char* bexorRegistry;
    const char* xdgConfigHome;
    const char* home;
    const char* expected;
};

// Not derived from RegistryTest: it opens no hive, and it sets the environment variables itself.
class RegistryFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RegistryFolderTest, Resolves)
{
    const FolderCase& c = GetParam();
    // Copies of the old values, because the pointers from getenv may not outlive the setenv calls.
    // A variable missing from the map was unset and is unset again afterwards.
    std::map<std::string, std::string> saved;
    for (const char* n : {"BEXOR_REGISTRY", "XDG_CONFIG_HOME", "HOME"})
        if (const char* v = std::getenv(n))
            saved[n] = v;
    auto set = [](const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); };
    set("BEXOR_REGISTRY", c.bexorRegistry);
    set("XDG_CONFIG_HOME", c.xdgConfigHome);
    set("HOME", c.home);
    // The result is taken while the test values are in place, and the real environment is back
    // before the comparison.
    std::string folder = RegistryFolder();
    for (const char* n : {"BEXOR_REGISTRY", "XDG_CONFIG_HOME", "HOME"})
        saved.count(n) ? ::setenv(n, saved[n].c_str(), 1) : ::unsetenv(n);
    EXPECT_EQ(folder, c.expected);
}

// BEXOR_REGISTRY is used as it stands, while the other two variables get a subfolder added. An
// empty or relative setting is passed over in favour of the next one, and with none left the
// folder is an empty string.
const FolderCase kFolderCases[] = {
    {"BexorRegistryFirst", "/r", "/x", "/h", "/r"},
    {"XdgConfigHome", nullptr, "/x", "/h", "/x/bexor/registry"},
    {"EmptyBexorRegistryIgnored", "", "/x", "/h", "/x/bexor/registry"},
    {"Home", nullptr, nullptr, "/h", "/h/.config/bexor/registry"},
    {"RelativeXdgIgnored", nullptr, "rel", "/h", "/h/.config/bexor/registry"},
    {"Nothing", nullptr, nullptr, nullptr, ""},
};

INSTANTIATE_TEST_SUITE_P(Env, RegistryFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two processes write different values into one hive at the same time; none is lost.
TEST_F(RegistryTest, TwoProcessesLoseNoValue)
{
    // Made before the fork so that both children open the same existing key.
    Create(HKEY_LOCAL_MACHINE, "Shared");
    constexpr int kValues = 60;
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = ::fork();
        ASSERT_GE(pids[p], 0);
        // The child reports through its exit code and leaves with _exit. Returning from the test
        // would make it run TearDown, which deletes the folder that the other process is using.
        if (pids[p] == 0) {
            HKEY k = nullptr;
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS)
                ::_exit(1);
            for (int i = 0; i < kValues; ++i) {
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (SetDword(k, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS)
                    ::_exit(2);
                HKEY own = nullptr;
                // A subkey with the same name as the value makes both processes add keys as well
                // as values, 60 of each per process.
                if (RegCreateKeyEx(k, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &own, nullptr) !=
                    ERROR_SUCCESS)
                    ::_exit(3);
                (void)RegCloseKey(own);
            }
            ::_exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code below has a meaning only if the child ended by exiting and not by a
        // signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The parent checks what is stored only after both children have ended: 120 values and 120
    // subkeys.
    HKEY k = nullptr;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Shared", KEY_READ, &k), ERROR_SUCCESS);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
            DWORD v = 0, size = sizeof v;
            EXPECT_EQ(RegQueryValueEx(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(v, static_cast<DWORD>(i));
            HKEY sub = nullptr;
            EXPECT_EQ(Open(k, name.c_str(), KEY_READ, &sub), ERROR_SUCCESS) << name;
        }
    }
}

}  // namespace
