// The built module as a loader sees it: exactly the 20 entry points, the module name KORVANE as its
// soname, and the description in its .description section.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/support/fixture.h"

namespace {

// Just enough of a 64-bit ELF file to find a section by name and the soname among the dynamic entries.
class ElfFile {
public:
    explicit ElfFile(std::string bytes) : bytes_(std::move(bytes)) {}

    // Ask this first: the other members read the headers without repeating these checks. The entry
    // size must equal sizeof(Elf64_Shdr) because SectionAt steps through the table by that size,
    // not by e_shentsize.
    bool Valid() const {
        Elf64_Ehdr header;
        if (!Read(0, header)) return false;
        return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
               header.e_shentsize == sizeof(Elf64_Shdr);
    }

    // The bytes come back raw, any closing NUL included; nullopt means no section has that name.
    std::optional<std::string> Section(const std::string& name) const {
        auto section = FindSection([&](const Elf64_Shdr& s, const std::string& sectionName) {
            (void)s;
            return sectionName == name;
        });
        if (!section) return std::nullopt;
        return bytes_.substr(section->sh_offset, section->sh_size);
    }

    std::optional<std::string> Soname() const {
        auto dynamic = FindSection([](const Elf64_Shdr& s, const std::string&) { return s.sh_type == SHT_DYNAMIC; });
        if (!dynamic) return std::nullopt;
        // The dynamic section's sh_link is the index of its string table, and a DT_SONAME value is
        // an offset into that table, not into the file.
        auto strings = SectionAt(dynamic->sh_link);
        if (!strings) return std::nullopt;
        // Only whole 16-byte entries are read: in a section of 40 bytes those at 0 and 16 are,
        // while one at 32 would end at 48 and is left.
        for (std::size_t at = dynamic->sh_offset; at + sizeof(Elf64_Dyn) <= dynamic->sh_offset + dynamic->sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            // DT_NULL ends the dynamic array even when the section goes on after it.
            if (!Read(at, entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_SONAME) return CString(strings->sh_offset + entry.d_un.d_val);
        }
        return std::nullopt;
    }

private:
    template <class T>
    bool Read(std::size_t at, T& out) const {
        // Subtracting after the first test keeps a huge offset from wrapping round. In a file of
        // 100 bytes a 64-byte header can be read at 36 but not at 37.
        if (at > bytes_.size() || bytes_.size() - at < sizeof(T)) return false;
        std::memcpy(&out, bytes_.data() + at, sizeof(T));
        return true;
    }
    std::string CString(std::size_t at) const {
        // An offset outside the file gives an empty string, and strnlen stops at the file's end if
        // no NUL comes first.
        if (at >= bytes_.size()) return {};
        return std::string(bytes_.c_str() + at, strnlen(bytes_.c_str() + at, bytes_.size() - at));
    }
    std::optional<Elf64_Shdr> SectionAt(std::size_t index) const {
        Elf64_Ehdr header;
        Elf64_Shdr section;
        if (!Read(0, header) || index >= header.e_shnum) return std::nullopt;
        if (!Read(header.e_shoff + index * sizeof(Elf64_Shdr), section)) return std::nullopt;
        return section;
    }
    template <class Match>
    std::optional<Elf64_Shdr> FindSection(Match match) const {
        Elf64_Ehdr header;
        if (!Read(0, header)) return std::nullopt;
        // Section names are offsets into the string table that e_shstrndx points at, so without it
        // nothing can be matched.
        auto names = SectionAt(header.e_shstrndx);
        if (!names) return std::nullopt;
        for (std::size_t i = 0; i < header.e_shnum; ++i) {
            auto section = SectionAt(i);
            // A header that cannot be read is skipped, and the first match in table order wins.
            if (section && match(*section, CString(names->sh_offset + section->sh_name))) return section;
        }
        return std::nullopt;
    }

    std::string bytes_;
};

TEST(ModuleTest, ExportsExactlyTheCallInsAndTheWorksheetFunctions) {
    kv::host::Host host;
    std::string error;
    ASSERT_TRUE(host.Load(KORVANE_XLL, &error)) << error;
    std::vector<std::string> exports = host.Exports();
    std::sort(exports.begin(), exports.end());
    std::vector<std::string> expected = {
        "XLAUTOOPEN", "XLAUTOCLOSE", "XLAUTOREGISTER", "XLAUTOADD", "XLAUTOREMOVE", "XLADDINMANAGERINFO",
        "XLAUTOFREE", "OPENMODE", "CLOSECOM", "SENDCOM", "READCOM", "READCOMLINE", "SENDFROMFILE",
        "READTOFILE", "SETEOLCHAR", "COMTIMEOUT", "FLUSHINQUE", "FLUSHOUTQUE", "CBINQUE", "CBOUTQUE",
    };
    // Both lists are sorted so that only membership counts: an extra export fails as surely as a
    // missing one.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exports, expected);
    host.Unload();
}

TEST(ModuleTest, CarriesItsNameAndDescription) {
    ElfFile module(kv::test::ReadFile(KORVANE_XLL));
    ASSERT_TRUE(module.Valid());
    EXPECT_EQ(module.Soname(), std::optional<std::string>("KORVANE"));
    // The array's own NUL is part of the section, so 28 characters make 29 bytes.
    EXPECT_EQ(module.Section(".description"), std::optional<std::string>(std::string("Serial Communications Add-in") + '\0'));
}

}  // namespace
