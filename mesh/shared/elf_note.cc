#include "mesh/shared/elf_note.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mesh {

namespace {

constexpr size_t kMaxNoteSegment = 1 << 20;

uint64_t Aligned(uint64_t n, uint64_t align) { return (n + align - 1) & ~(align - 1); }

// Note entries are padded to 4 bytes unless their segment asks for 8.
uint64_t NoteAlign(uint64_t p_align) { return p_align == 8 ? 8 : 4; }

bool PRead(int fd, void* buf, size_t n, off_t at) {
  return ::pread(fd, buf, n, at) == static_cast<ssize_t>(n);
}

}  // namespace

std::optional<std::string_view> FindNote(std::string_view segment, std::string_view name,
                                         uint32_t type, uint64_t align) {
  uint64_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= segment.size()) {
    Elf64_Nhdr h;
    std::copy_n(segment.data() + at, sizeof h, reinterpret_cast<char*>(&h));
    // The descriptor and the next note start at aligned offsets from the note's start.
    uint64_t name_at = at + sizeof h;
    uint64_t desc_at = at + Aligned(sizeof h + uint64_t{h.n_namesz}, align);
    if (desc_at > segment.size() || h.n_descsz > segment.size() - desc_at) return std::nullopt;
    std::string_view got = segment.substr(name_at, h.n_namesz);
    if (h.n_type == type && got.size() == name.size() + 1 && got.back() == '\0' &&
        got.substr(0, name.size()) == name) {
      return segment.substr(desc_at, h.n_descsz);
    }
    at = Aligned(desc_at + h.n_descsz, align);
  }
  return std::nullopt;
}

base::Result<std::optional<std::string>> ReadFileNote(const std::string& path,
                                                      std::string_view name, uint32_t type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New(base::ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Elf64_Ehdr eh;
  if (!PRead(fd, &eh, sizeof eh, 0) ||
      std::string_view(reinterpret_cast<char*>(eh.e_ident), 4) != std::string_view(ELFMAG, 4) ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return base::Error::New("not a 64-bit ELF file");
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!PRead(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) break;
    if (ph.p_type != PT_NOTE || ph.p_filesz > kMaxNoteSegment) continue;
    std::string seg(ph.p_filesz, '\0');
    if (!PRead(fd, seg.data(), seg.size(), static_cast<off_t>(ph.p_offset))) continue;
    if (auto desc = FindNote(seg, name, type, NoteAlign(ph.p_align))) {
      return std::optional<std::string>(std::string(*desc));
    }
  }
  return std::optional<std::string>();
}

std::optional<std::string> MainImageNote(std::string_view name, uint32_t type) {
  struct Search {
    std::string_view name;
    uint32_t type;
    std::optional<std::string> found;
  } search{name, type, std::nullopt};
  // The loader reports the main executable first; the walk stops after it.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum && !s->found; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE || ph.p_memsz > kMaxNoteSegment) continue;
          std::string_view seg(reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr),
                               ph.p_memsz);
          if (auto desc = FindNote(seg, s->name, s->type, NoteAlign(ph.p_align))) {
            s->found = std::string(*desc);
          }
        }
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace mesh
