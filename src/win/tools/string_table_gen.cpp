// Builds the program's string table into C++: reads res/strings.txt and writes a source
// file with one lookup function, so LoadString needs no file at run time.
//
//   string_table_gen <strings.txt> <resource.h> <out.cpp>
//
// Each line of strings.txt is blank, a comment ('#' or "//" first), or
//   <id> "<text>"
// with <id> a name from resource.h or a decimal number. The text takes the C escapes
// \n \r \t \a \b \f \v \\ \" \' \? \0, octal \ooo (up to three digits) and \xHH (exactly two
// hex digits). A malformed line, an unknown escape or an id named twice stops the build with
// the file name and line number.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry
{
    std::string id;
    std::string text; // decoded bytes
    int line;
};

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses one line; false with a message in error when it is malformed.
bool ParseLine(const std::string& line, Entry& e, bool& isEntry, std::string& error)
{
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    };
    skipBlanks();
    isEntry = false;
    if (i == line.size() || line[i] == '#' || line.compare(i, 2, "//") == 0) {
        return true;
    }
    std::size_t start = i;
    if (IsIdentStart(line[i])) {
        while (i < line.size() && IsIdentChar(line[i])) ++i;
    } else if (IsDigit(line[i])) {
        while (i < line.size() && IsDigit(line[i])) ++i;
        if (i < line.size() && IsIdentChar(line[i])) {
            error = "bad string id";
            return false;
        }
    } else {
        error = "expected a string id";
        return false;
    }
    e.id = line.substr(start, i - start);
    if (i == line.size() || (line[i] != ' ' && line[i] != '\t')) {
        error = "expected a blank after the string id";
        return false;
    }
    skipBlanks();
    if (i == line.size() || line[i] != '"') {
        error = "expected a quoted text";
        return false;
    }
    ++i;
    e.text.clear();
    bool closed = false;
    while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
            closed = true;
            break;
        }
        if (c != '\\') {
            e.text += c;
            continue;
        }
        if (i == line.size()) break;
        char x = line[i++];
        switch (x) {
        case 'n': e.text += '\n'; break;
        case 'r': e.text += '\r'; break;
        case 't': e.text += '\t'; break;
        case 'a': e.text += '\a'; break;
        case 'b': e.text += '\b'; break;
        case 'f': e.text += '\f'; break;
        case 'v': e.text += '\v'; break;
        case '\\': e.text += '\\'; break;
        case '"': e.text += '"'; break;
        case '\'': e.text += '\''; break;
        case '?': e.text += '?'; break;
        case 'x': {
            int hi = i < line.size() ? HexValue(line[i]) : -1;
            int lo = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
                error = "\\x takes exactly two hex digits";
                return false;
            }
            e.text += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            if (x >= '0' && x <= '7') {
                int v = x - '0';
                for (int n = 0; n < 2 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++n) {
                    v = v * 8 + (line[i++] - '0');
                }
                if (v > 255) {
                    error = "octal escape above \\377";
                    return false;
                }
                e.text += static_cast<char>(v);
                break;
            }
            error = std::string("unknown escape \\") + x;
            return false;
        }
    }
    if (!closed) {
        error = "the text has no closing quote";
        return false;
    }
    skipBlanks();
    if (i != line.size()) {
        error = "unexpected characters after the text";
        return false;
    }
    isEntry = true;
    return true;
}

// The bytes as a C++ string literal: printable ASCII as it is, everything else as
// three-digit octal escapes (which never run into the next character).
std::string Literal(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: string_table_gen <strings.txt> <resource.h> <out.cpp>\n";
        return 2;
    }
    std::string inPath = argv[1], resourceHeader = argv[2], outPath = argv[3];
    std::ifstream in(inPath, std::ios::binary);
    if (!in) {
        std::cerr << inPath << ": cannot be read\n";
        return 1;
    }
    std::vector<Entry> entries;
    std::map<std::string, int> seen;
    std::string line;
    int lineNo = 0;
    bool failed = false;
    while (std::getline(in, line)) {
        ++lineNo;
        if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3); // UTF-8 byte order mark
        }
        Entry e;
        bool isEntry = false;
        std::string error;
        if (!ParseLine(line, e, isEntry, error)) {
            std::cerr << inPath << ":" << lineNo << ": error: " << error << "\n";
            failed = true;
            continue;
        }
        if (!isEntry) continue;
        e.line = lineNo;
        if (auto it = seen.find(e.id); it != seen.end()) {
            std::cerr << inPath << ":" << lineNo << ": error: " << e.id << " already has a text on line " << it->second << "\n";
            failed = true;
            continue;
        }
        seen.emplace(e.id, lineNo);
        entries.push_back(std::move(e));
    }
    if (failed) {
        return 1;
    }

    std::ostringstream out;
    out << "// Generated from " << inPath << " by string_table_gen. Do not edit.\n"
        << "#include " << Literal(resourceHeader) << "\n"
        << "#include \"win/strings.h\"\n\n"
        << "const char* FindStringTableEntry(UINT id, std::size_t* length)\n{\n"
        << "    switch (id) {\n";
    for (const Entry& e : entries) {
        // Errors about an id (unknown name, one number twice) point at the data file.
        out << "#line " << e.line << " " << Literal(inPath) << "\n"
            << "    case " << e.id << ":\n"
            << "        *length = " << e.text.size() << ";\n"
            << "        return " << Literal(e.text) << ";\n";
    }
    out << "    default:\n        *length = 0;\n        return nullptr;\n    }\n}\n";

    std::ofstream o(outPath, std::ios::binary | std::ios::trunc);
    o << out.str();
    if (!o.flush()) {
        std::cerr << outPath << ": cannot be written\n";
        return 1;
    }
    return 0;
}
