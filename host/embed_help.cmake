# Writes the help table (INPUT, host/functions.tsv) into a C++ file (OUTPUT) that xlsheet is built
# with, as one raw string: the console's `help` needs no file at run time.
file(READ "${INPUT}" TABLE)
string(FIND "${TABLE}" ")korvane-help\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the text that ends the embedded string")
endif()
file(WRITE "${OUTPUT}.new" "// Made at build time from host/functions.tsv; not to be edited.\n"
  "#include \"host/functionhelp.h\"\n\n"
  "namespace kv::host {\n\n"
  "std::string_view EmbeddedFunctionHelp() {\n"
  "    static constexpr char kTable[] = R\"korvane-help(${TABLE})korvane-help\";\n"
  "    return {kTable, sizeof kTable - 1};\n"
  "}\n\n"
  "}  // namespace kv::host\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
