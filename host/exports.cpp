// The names a module file exports, read from its ELF dynamic symbol table.
#include "host/exports.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace kv::host {

namespace {

// Elf32 and Elf64 give Parse the record layouts and the st_info decoding of their class under the
// same names, so one template body reads both.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    static unsigned Type(const Sym& s) { return ELF32_ST_TYPE(s.st_info); }
    static unsigned Bind(const Sym& s) { return ELF32_ST_BIND(s.st_info); }
};
struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    static unsigned Type(const Sym& s) { return ELF64_ST_TYPE(s.st_info); }
    static unsigned Bind(const Sym& s) { return ELF64_ST_BIND(s.st_info); }
};

// A record of type T at `offset` of the file, copied out (the file's bytes have no alignment).
template <class T>
bool ReadAt(const std::string& file, uint64_t offset, T* out) {
    // Subtracts instead of adding offset and size: a huge offset taken from the file would wrap
    // the sum around and pass the test.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// Walks the section headers to the first SHT_DYNSYM section and returns that table's symbols. A
// record that reaches past the end of the file makes the whole result nullopt, never a partial
// list.
template <class E>
std::optional<std::vector<ExportedSymbol>> Parse(const std::string& file) {
    typename E::Ehdr header;
    // The loop below steps through the headers by sizeof section, so a file with another entry
    // size would be read at wrong offsets.
    if (!ReadAt(file, 0, &header) || header.e_shentsize != sizeof(typename E::Shdr)) return std::nullopt;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        typename E::Shdr section;
        if (!ReadAt(file, header.e_shoff + uint64_t{i} * sizeof section, &section)) return std::nullopt;
        if (section.sh_type != SHT_DYNSYM) continue;
        typename E::Shdr strings;
        // sh_link is the index of the string table that holds this symbol table's names. Its range
        // is checked against the file here, once, so that the name lookups below need only compare
        // with sh_size.
        if (section.sh_link >= header.e_shnum ||
            !ReadAt(file, header.e_shoff + uint64_t{section.sh_link} * sizeof strings, &strings) ||
            strings.sh_offset > file.size() || file.size() - strings.sh_offset < strings.sh_size) {
            return std::nullopt;
        }
        std::vector<ExportedSymbol> symbols;
        uint64_t count = section.sh_size / sizeof(typename E::Sym);
        for (uint64_t n = 1; n < count; ++n) {  // entry 0 is the null symbol
            typename E::Sym sym;
            if (!ReadAt(file, section.sh_offset + n * sizeof sym, &sym)) return std::nullopt;
            unsigned type = E::Type(sym);
            unsigned bind = E::Bind(sym);
            // Undefined symbols are imports; absolute ones include the version nodes, which are no
            // exports.
            if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS) continue;
            if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_OBJECT) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (sym.st_name >= strings.sh_size) return std::nullopt;
            const char* name = file.data() + strings.sh_offset + sym.st_name;
            // The name may lack its terminating zero, so the scan stops at the end of the string
            // table.
            std::size_t room = strings.sh_size - sym.st_name;
            symbols.push_back({std::string(name, strnlen(name, room)), type != STT_OBJECT});
        }
        return symbols;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<ExportedSymbol>> ReadExports(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string file(std::istreambuf_iterator<char>(in), {});
    // The size test comes first: it keeps both the magic comparison and file[EI_CLASS] inside the
    // bytes read.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    switch (file[EI_CLASS]) {
        case ELFCLASS32: return Parse<Elf32>(file);
        case ELFCLASS64: return Parse<Elf64>(file);
    }
    return std::nullopt;
}

}  // namespace kv::host
