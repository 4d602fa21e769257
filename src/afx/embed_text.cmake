# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -P embed_text.cmake
# Writes a source file that holds the text of IN as one string.
file(READ ${IN} content)
string(LENGTH "${content}" len)
set(chunks "")
set(pos 0)
# Raw string pieces of at most 8000 characters keep every compiler happy.
while(pos LESS len)
  string(SUBSTRING "${content}" ${pos} 8000 piece)
  string(APPEND chunks "R\"BEXOREMBED(${piece})BEXOREMBED\"\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
if(chunks STREQUAL "")
  set(chunks "\"\"")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\nextern const char* const ${NAME};\nconst char* const ${NAME} =\n${chunks};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
