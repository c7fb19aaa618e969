// Notes of ELF images: the identity note that admission reads from a peer's executable
// file, and the build-id that stands for this process's image UUID. One note walk serves
// the file on disk and the image loaded in memory. Plain functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mesh {

inline constexpr std::string_view kGnuNoteName = "GNU";
inline constexpr uint32_t kGnuBuildIdNote = 3;  // NT_GNU_BUILD_ID
inline constexpr std::string_view kPackagingNoteName = "FDO";
inline constexpr uint32_t kPackagingMetadataNote = 0xcafe1a7e;

// The descriptor of the first note with this name (without its terminating NUL) and type
// in the bytes of one PT_NOTE segment whose entries are padded to align (4 or 8) bytes;
// none when there is none or the segment is cut short.
std::optional<std::string_view> FindNote(std::string_view segment, std::string_view name,
                                         uint32_t type, uint64_t align);

// The first such note in the PT_NOTE segments of the 64-bit ELF file at path; none when
// the file has none, an error (without the path) when it is not a readable 64-bit ELF
// file.
base::Result<std::optional<std::string>> ReadFileNote(const std::string& path,
                                                      std::string_view name, uint32_t type);

// The first such note in the loaded segments of this process's main executable.
std::optional<std::string> MainImageNote(std::string_view name, uint32_t type);

}  // namespace mesh
