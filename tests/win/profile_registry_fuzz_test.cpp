// Garbled settings files and hives: the readers never crash or write past a buffer, a file that
// cannot be read is never rewritten, and a file that can be read loses nothing on a write.
#include "win/profile.h"
#include "win/registry.h"

#include "win/winfile_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

using namespace winfile_test;

namespace {

// Makes broken input by chance and checks the profile and registry functions against it. The
// settings test joins random fragments into a file; the registry test makes a few random edits to
// a valid hive and dumps the whole tree before and after a write. In both, a file that cannot be
// read must keep its exact bytes, and a readable one must keep its content. Fixed seeds give the
// generators the same sequence on each run, and a failure prints the text that caused it.
std::string Garble(std::mt19937& rng, const std::vector<std::string>& fragments, size_t maxFragments)
{
    std::string text;
    size_t n = rng() % (maxFragments + 1);
    for (size_t i = 0; i < n; ++i)
        text += fragments[rng() % fragments.size()];
    return text;
}

TEST(ProfileFuzzTest, GarbledFilesAreReadSafelyAndNeverLost)
{
    // The null byte is built with a count, because a literal holding just that byte would convert
    // to an empty string.
    const std::vector<std::string> fragments = {
        "[", "]", "=", ";", "\n", "\r\n", "\r", " ", "\t", "\"", "'", "k", "K", "A", "a", "0x", "12", "-",
        "\xEF\xBB\xBF", "\xC3\xA4", "\xFF", "Section", "key", std::string(1, '\0'), "#", "[A]\n", "k=v\n",
    };
    const char* sections[] = {"A", "a", "k", "Section", " A ", nullptr};
    const char* keys[] = {"k", "K", "key", "a", nullptr};
    const DWORD sizes[] = {1, 2, 3, 7, 64, 1024};
    std::string dir = TestDir("fuzz");
    std::string file = dir + "/f.ini";
    std::mt19937 rng(20261217);
    for (int round = 0; round < 500; ++round) {
        std::string text = Garble(rng, fragments, 60);
        WriteFile(file, text);
        SCOPED_TRACE(::testing::PrintToString(text));
        for (int q = 0; q < 6; ++q) {
            DWORD size = sizes[rng() % std::size(sizes)];
            // Eight spare bytes of '#' lie past the size passed on. For size 1, n must be 0,
            // buf[0] the terminator and buf[1] still '#'.
            std::vector<char> buf(size + 8, '#');
            DWORD n = GetPrivateProfileString(sections[rng() % std::size(sections)], keys[rng() % std::size(keys)],
                                              "dflt", buf.data(), size, file.c_str());
            EXPECT_LT(n, size);
            EXPECT_EQ(buf[n], '\0');
            EXPECT_EQ(buf[size], '#');
            (void)GetPrivateProfileInt("A", "k", 3, file.c_str());
        }
        // A null byte is what makes a settings file unreadable here; the write to such a file must
        // fail and leave its bytes alone.
        bool readable = text.find('\0') == std::string::npos;
        BOOL ok = WritePrivateProfileString("FuzzSection_Q9", "key", "value", file.c_str());
        std::string after = ReadFile(file);
        if (!readable) {
            EXPECT_EQ(ok, FALSE);
            EXPECT_EQ(after, text);
            continue;
        }
        ASSERT_EQ(ok, TRUE);
        // No mix of the fragments can spell FuzzSection_Q9, so the write adds a new section, and
        // it must do so after the old text.
        EXPECT_EQ(after.compare(0, text.size(), text), 0) << "the old text stays in front";
        char value[16];
        EXPECT_EQ(GetPrivateProfileString("FuzzSection_Q9", "key", "", value, sizeof value, file.c_str()), 5u);
        // Section A may already be there, with k in it or malformed; a read must still find the
        // value just written, and the section added before must survive.
        ASSERT_EQ(WritePrivateProfileString("A", "k", "written", file.c_str()), TRUE);
        EXPECT_EQ(GetPrivateProfileString("A", "k", "", value, sizeof value, file.c_str()), 7u);
        EXPECT_STREQ(value, "written");
        EXPECT_EQ(GetPrivateProfileString("FuzzSection_Q9", "key", "", value, sizeof value, file.c_str()), 5u);
    }
    RemoveTree(dir);
}

using Dump = std::map<std::string, std::tuple<DWORD, std::string>>;

// Every key and value below hKey, by path; keys without values appear with type ~0.
LONG DumpKey(HKEY hKey, const std::string& path, Dump& out)
{
    // A key's unnamed value yields this same path, since its name is empty, and then replaces the
    // marker.
    out[path + "\\"] = {~0u, std::string()};
    std::vector<char> name(70000);
    for (DWORD i = 0;; ++i) {
        DWORD len = static_cast<DWORD>(name.size()), type = 0, size = 0;
        // Without a data buffer this call only reports type and size; the second call fetches the
        // bytes. len goes in as the room for the name and comes back as its length, so it is set
        // anew before each call.
        LONG r = RegEnumValue(hKey, i, name.data(), &len, nullptr, &type, nullptr, &size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS)
            return r;
        std::string data(size, '\0');
        len = static_cast<DWORD>(name.size());
        r = RegEnumValue(hKey, i, name.data(), &len, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (r != ERROR_SUCCESS)
            return r;
        out[path + "\\" + std::string(name.data(), len)] = {type, data};
    }
    for (DWORD i = 0;; ++i) {
        DWORD len = static_cast<DWORD>(name.size());
        LONG r = RegEnumKeyEx(hKey, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS)
            return r;
        std::string sub(name.data(), len);
        HKEY k = nullptr;
        r = RegOpenKeyEx(hKey, sub.c_str(), 0, KEY_READ, &k);
        if (r != ERROR_SUCCESS)
            return r;
        // k is closed before the result is looked at, so an error from deeper down does not leak
        // the handle.
        r = DumpKey(k, path + "\\" + sub, out);
        (void)RegCloseKey(k);
        if (r != ERROR_SUCCESS)
            return r;
    }
    return ERROR_SUCCESS;
}

TEST(RegistryFuzzTest, GarbledHivesAreReadSafelyAndNeverLost)
{
    // A valid hive that mixes strings, dword, hex, a continued line, escapes and unnamed values,
    // so that a few edits reach different parts of the parser.
    const std::string base = "WINE REGISTRY Version 2\n"
                             ";; All keys relative to \\\\Machine\n"
                             "\n"
                             "[Software\\\\Marlo\\\\Marlo Sorvanic Bexor] 1700000000\n"
                             "#time=1d9\n"
                             "\"TraceError\"=dword:ff00000f\n"
                             "\"TraceFile\"=\"/tmp/t \\\"1\\\".log\"\n"
                             "@=\"default \\\\ value\"\n"
                             "\"Bin\"=hex:01,02,ff,\\\n"
                             "  00\n"
                             "\"Multi\"=str(7):\"a\\0b\\0\"\n"
                             "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
                             "\n"
                             "[Software\\\\Classes\\\\CLSID\\\\{1}\\\\InprocServer32]\n"
                             "@=\"/usr/lib/x.so\"\n"
                             "\"U\"=\"\\x00e4 \\n \\t \\001\"\n";
    const std::vector<std::string> fragments = {
        "\"", "\\", "[", "]", "=", "@", "\n", ":", ",", "dword:", "hex:", "hex(7):", "str(2):", "0", "f",
        "x", " ", "#", ";", "\\\n", "\xFF", "\\x", "A", "\r", std::string(1, '\0'),
    };
    std::string dir = TestDir("fuzz-registry");
    ::setenv("BEXOR_REGISTRY", dir.c_str(), 1);
    std::string hive = dir + "/system.reg";
    std::mt19937 rng(1217);
    int parsed = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text = base;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the text's length: insert then appends and erase removes
            // nothing, but replacing needs the check below because there is no byte to overwrite.
            size_t at = rng() % (text.size() + 1);
            switch (rng() % 3) {
            case 0: text.insert(at, fragments[rng() % fragments.size()]); break;
            case 1: text.erase(at, 1 + rng() % 5); break;
            default:
                if (at < text.size())
                    text[at] = fragments[rng() % fragments.size()][0];
            }
        }
        WriteFile(hive, text);
        SCOPED_TRACE(::testing::PrintToString(text));
        ::testing::internal::CaptureStderr();
        Dump before;
        LONG r = DumpKey(HKEY_LOCAL_MACHINE, "", before);
        HKEY k = nullptr;
        LONG w = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "FuzzKey_Q9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (r == ERROR_BADDB) {
            EXPECT_EQ(w, ERROR_BADDB);
            EXPECT_EQ(ReadFile(hive), text) << "a hive that cannot be parsed is never rewritten";
            EXPECT_NE(err.find("cannot be used"), std::string::npos);
            continue;
        }
        ++parsed;
        ASSERT_EQ(r, ERROR_SUCCESS);
        ASSERT_EQ(w, ERROR_SUCCESS);
        DWORD v = 7;
        EXPECT_EQ(RegSetValueEx(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
        (void)RegCloseKey(k);
        Dump after;
        ASSERT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "", after), ERROR_SUCCESS);
        // Takes out the two entries the test added, the key's marker and its value v. Each erase
        // returning 1 proves the entry was there, and the rest must equal the earlier dump.
        EXPECT_EQ(after.erase("\\FuzzKey_Q9\\"), 1u);
        EXPECT_EQ(after.erase("\\FuzzKey_Q9\\v"), 1u);
        EXPECT_EQ(after, before) << "a write keeps every key and value the hive held";
    }
    // Both kinds of hive occur, so both paths were tried.
    EXPECT_GT(parsed, 40);
    // The reader itself decides which rounds count as parsed, so the two limits catch one that
    // refuses or accepts nearly everything: of 400 rounds, at least 41 must parse and at least 41
    // must fail.
    EXPECT_LT(parsed, 360);
    RemoveTree(dir);
}

}  // namespace
