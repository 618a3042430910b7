# Writes the PEM roots into a C++ source:
#   cmake -DOUT=... -DROOTS_LIST=file [-DSYMBOL=name] -P embed_roots.cmake
if(NOT SYMBOL)
  set(SYMBOL kBuiltinRootsPem)
endif()
file(STRINGS "${ROOTS_LIST}" ROOTS)
set(pem "")
foreach(f IN LISTS ROOTS)
  if(EXISTS "${f}")
    file(READ "${f}" content)
    string(APPEND pem "${content}\n")
  endif()
endforeach()
string(LENGTH "${pem}" len)
# Split into raw-string pieces well below compiler literal limits.
set(body "")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${pem}" ${pos} 8000 piece)
  string(APPEND body "R\"PEM(${piece})PEM\"\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
file(WRITE "${OUT}.tmp"
  "// Generated: trusted roots.\n"
  "namespace velloquin::networking {\n"
  "extern const char ${SYMBOL}[];\n"
  "extern const unsigned long ${SYMBOL}Size;\n"
  "const char ${SYMBOL}[] =\n${body};\n"
  "const unsigned long ${SYMBOL}Size = sizeof(${SYMBOL}) - 1;\n"
  "}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
