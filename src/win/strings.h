// The program's string table: texts by id, built into the program from res/strings.txt
// (ids in res/resource.h).
#pragma once

#include "win/types.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// LoadString: copies the text of id into buf, cut to size - 1 bytes (never inside a UTF-8
// character) and always null-terminated. Returns the bytes copied without the null; 0 for
// an unknown id (buf then holds ""), and 0 without writing when buf is null or size < 1.
int LoadString(UINT id, char* buf, int size);
// The same with the module handle of the Windows call; there is one table, so it is ignored.
int LoadString(HINSTANCE instance, UINT id, char* buf, int size);

// The whole text of id; empty for an unknown id.
[[nodiscard]] std::string LoadStringText(UINT id);
// The text of id, or nothing when the table has no such id.
[[nodiscard]] std::optional<std::string_view> FindString(UINT id);

// LoadString's buffer rule for any text: copies at most size - 1 bytes, never cutting a UTF-8
// character, and a null. Returns the bytes copied; 0 without writing when buf is null or
// size < 1.
int CopyTextToBuffer(std::string_view text, char* buf, int size);

// The generated table (built from res/strings.txt): the text of id and its length in bytes,
// or null.
const char* FindStringTableEntry(UINT id, std::size_t* length);
