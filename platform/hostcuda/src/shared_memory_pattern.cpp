/*
 * Fills a thread's shared memory with the pattern, after locating the static part through the ELF
 * symbol tables of the loaded modules. A refresh walks the modules, reads their files through
 * ElfFile and stores module and offset pairs in a registry under a mutex, then raises a generation
 * number. A fill compares that number with the one its thread last saw, turns the pairs into the
 * thread's own addresses if they differ, and overwrites those regions. A refresh must therefore
 * come first, or only the dynamic bytes are filled.
 */
#include "shared_memory_pattern.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The dynamic linker's entry point for the address of a thread-local variable of a
// module in the calling thread; it also allocates that thread's copy on first use.
struct TlsIndex {
    // The dynamic linker reads this struct directly, so the order and width of the two fields must
    // not change.
    unsigned long module;
    unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace hostcuda::detail {
namespace {

struct SharedVariable {
    // The pair means the same in every thread; only __tls_get_addr turns it into an address, a
    // different one per thread.
    unsigned long module;  // TLS module id
    unsigned long offset;  // within the module's thread-local block
    std::size_t size;
};

// A read-only view of an ELF file on disk.
class ElfFile {
public:
    // Any failure leaves data_ null, so callers must ask open() before using another accessor. The
    // mapping outlives the descriptor, which can be closed straight away.
    explicit ElfFile(const char* path) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        // The size test makes sure that valid() can read a complete header.
        if (::fstat(fd, &info) == 0 && info.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
            void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                                  MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                data_ = static_cast<const unsigned char*>(mapped);
                size_ = static_cast<std::size_t>(info.st_size);
            }
        }
        ::close(fd);
        if (data_ != nullptr && !valid()) {
            ::munmap(const_cast<unsigned char*>(data_), size_);
            // A rejected file then looks like one that never opened, and the destructor does not
            // unmap it again.
            data_ = nullptr;
        }
    }
    ~ElfFile() {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    // The object owns its mapping; a copy would unmap it twice.
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    bool open() const { return data_ != nullptr; }
    const Elf64_Ehdr& header() const { return *reinterpret_cast<const Elf64_Ehdr*>(data_); }
    std::size_t section_count() const { return header().e_shnum; }
    const Elf64_Shdr& section(std::size_t i) const {
        return reinterpret_cast<const Elf64_Shdr*>(data_ + header().e_shoff)[i];
    }
    template <class T>
    const T* table(const Elf64_Shdr& s) const {
        return reinterpret_cast<const T*>(data_ + s.sh_offset);
    }
    // An offset beyond the table gives an empty view, and the length stops at the table's end even
    // without a terminator. The view points into the mapping and must not outlive this object.
    std::string_view string(const Elf64_Shdr& strings, std::size_t offset) const {
        if (offset >= strings.sh_size) return {};
        const char* text = reinterpret_cast<const char*>(data_ + strings.sh_offset + offset);
        return {text, ::strnlen(text, strings.sh_size - offset)};
    }

private:
    bool valid() const {
        const Elf64_Ehdr& h = header();
        if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
            h.e_shentsize != sizeof(Elf64_Shdr) ||
            h.e_shoff + std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr) > size_) {
            return false;
        }
        for (std::size_t i = 0; i < h.e_shnum; ++i) {
            const Elf64_Shdr& s = section(i);
            // A NOBITS section, such as .tbss, has a size but no bytes in the file, so its range
            // is not compared with the file size.
            if (s.sh_type != SHT_NOBITS && s.sh_offset + s.sh_size > size_) return false;
            // The scans below use sh_link as a section index without testing it again.
            if (s.sh_link >= h.e_shnum) return false;
        }
        return true;
    }

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Looks at the module's own DT_NEEDED entries, so a module that reaches the runtime only through
// another library does not match. Comparing the prefix lets any suffix, such as ".so.1", through.
bool links_this_runtime(const ElfFile& elf) {
    for (std::size_t i = 0; i < elf.section_count(); ++i) {
        const Elf64_Shdr& s = elf.section(i);
        if (s.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr& strings = elf.section(s.sh_link);
        const Elf64_Dyn* entries = elf.table<Elf64_Dyn>(s);
        for (std::size_t e = 0; e < s.sh_size / sizeof(Elf64_Dyn); ++e) {
            if (entries[e].d_tag == DT_NEEDED &&
                elf.string(strings, entries[e].d_un.d_val).starts_with("libhostcuda_runtime"))
                return true;
        }
    }
    return false;
}

// The shared variables of one module: the full symbol table when the module has one
// (a stripped module only shows those of templates and inline functions).
void find_shared_variables(const ElfFile& elf, unsigned long module,
                           std::vector<SharedVariable>* found) {
    const Elf64_Shdr* symbols = nullptr;
    for (std::size_t i = 0; i < elf.section_count(); ++i) {
        const Elf64_Shdr& s = elf.section(i);
        // The full table replaces a dynamic one already chosen, and a dynamic one is taken only
        // while nothing is, so section order does not matter.
        if (s.sh_type == SHT_SYMTAB || (s.sh_type == SHT_DYNSYM && symbols == nullptr))
            symbols = &s;
    }
    if (symbols == nullptr) return;
    const Elf64_Shdr& strings = elf.section(symbols->sh_link);
    const Elf64_Sym* table = elf.table<Elf64_Sym>(*symbols);
    const std::size_t count = symbols->sh_size / sizeof(Elf64_Sym);

    // Function-local statics are "_ZZ<function>E<name>"; their guards "_ZGVZ<...>".
    std::unordered_set<std::string_view> guarded;
    // Guards need a pass of their own, because a guard may stand after its variable in the table.
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = elf.string(strings, table[i].st_name);
        // Dropping "_ZGV" here and "_Z" below leaves equal keys: "_ZGVZ4stepvE3buf" and
        // "_ZZ4stepvE3buf" both become "Z4stepvE3buf".
        if (name.starts_with("_ZGVZ")) guarded.insert(name.substr(4));
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Elf64_Sym& sym = table[i];
        // Keeps thread-local symbols defined in a NOBITS section, that is, zero-initialised ones.
        // Variables with an initial value live in a section with file contents and must keep that
        // value. The index test also drops reserved section numbers before section() is called.
        if (ELF64_ST_TYPE(sym.st_info) != STT_TLS || sym.st_size == 0 ||
            sym.st_shndx == SHN_UNDEF || sym.st_shndx >= elf.section_count() ||
            elf.section(sym.st_shndx).sh_type != SHT_NOBITS)
            continue;
        const std::string_view name = elf.string(strings, sym.st_name);
        if (!name.starts_with("_ZZ") || guarded.contains(name.substr(2))) continue;
        // For a thread-local symbol, st_value is the offset within the module's block, not an
        // address.
        found->push_back(SharedVariable{module, sym.st_value, sym.st_size});
    }
}

struct Registry {
    std::mutex mutex;
    // The starting value matches no real count, so the first refresh scans.
    unsigned long long loaded = ~0ull;  // dlpi_adds + dlpi_subs at the last scan
    std::vector<SharedVariable> variables;
    // Atomic so that a fill can see without the mutex that nothing has changed.
    std::atomic<unsigned> generation{0};
};

Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

int collect_module(dl_phdr_info* info, std::size_t, void* data) {
    auto* found = static_cast<std::vector<SharedVariable>*>(data);
    if (info->dlpi_tls_modid == 0) return 0;  // no thread-local storage
    // The main program is listed with an empty name, so its file is reached through /proc.
    const std::string path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                                 ? info->dlpi_name
                                 : "/proc/self/exe";
    const ElfFile elf(path.c_str());
    if (elf.open() && links_this_runtime(elf)) find_shared_variables(elf, info->dlpi_tls_modid, found);
    return 0;
}

int loaded_modules(dl_phdr_info* info, std::size_t size, void* data) {
    // An older C library may pass a shorter struct without the counters. The result then stays 0,
    // and only the first refresh scans. Adding both counters makes a load followed by an unload
    // show up as a change.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs))
        *static_cast<unsigned long long*>(data) = info->dlpi_adds + info->dlpi_subs;
    return 1;  // the counters are the same in every entry
}

// This thread's copies of the shared variables, for one registry generation.
struct ThreadCopies {
    // Differs from the registry's initial 0, so a thread's first fill builds its list.
    unsigned generation = ~0u;
    std::vector<std::pair<unsigned char*, std::size_t>> regions;
};
thread_local ThreadCopies this_thread_copies;

}  // namespace

void refresh_static_shared_variables() {
    unsigned long long loaded = 0;
    // Counted before the scan: if a module is loaded in between, the next call sees another count
    // and scans again.
    dl_iterate_phdr(loaded_modules, &loaded);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (loaded == r.loaded) return;
    std::vector<SharedVariable> variables;
    dl_iterate_phdr(collect_module, &variables);
    r.variables = std::move(variables);
    r.loaded = loaded;
    // Raised while the mutex is held and after the list is replaced, so a thread that sees the new
    // number and takes the mutex finds the new list.
    r.generation.fetch_add(1, std::memory_order_release);
}

void fill_shared_memory(unsigned char* dynamic, std::size_t dynamic_bytes) {
    std::memset(dynamic, shared_memory_pattern, dynamic_bytes);
    Registry& r = registry();
    ThreadCopies& copies = this_thread_copies;
    if (copies.generation != r.generation.load(std::memory_order_acquire)) {
        std::lock_guard lock(r.mutex);
        // Read again under the mutex, so that the number stored belongs to the list copied below
        // even if a refresh came in between.
        copies.generation = r.generation.load(std::memory_order_relaxed);
        copies.regions.clear();
        for (const SharedVariable& v : r.variables) {
            TlsIndex index{v.module, v.offset};
            copies.regions.emplace_back(static_cast<unsigned char*>(__tls_get_addr(&index)), v.size);
        }
    }
    // Runs on every call, not only after a rebuild, because the previous block on this thread may
    // have written to these regions.
    for (const auto& [address, size] : copies.regions) std::memset(address, shared_memory_pattern, size);
}

}  // namespace hostcuda::detail
