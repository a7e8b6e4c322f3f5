// Loads host images the way the firmware loads images: each load is a fresh copy
// with its own globals. dlopen() of a path already open returns the same object, so
// every load opens its own copy of the file.
#pragma once

#include "Board.h"

#include <cstdint>
#include <deque>
#include <string>

namespace sim {

// Where an image's bytes come from: a file (a host image, or a UEFI image), or a PE32
// section in the board's flash, which only the emulated processor can run.
struct ImageSource {
  ImageSource() = default;
  ImageSource(std::string File) : Path(std::move(File)) {} // NOLINT: a path is a source
  ImageSource(const char *File) : Path(File) {}            // NOLINT
  std::string Path;          // the file, when the image is one
  uint64_t FlashAddress = 0; // else where the image's first byte lies in flash
  uint64_t FlashSize = 0;    // and the PE32 section's data size
  std::string MapPath;       // a link map naming its symbols (for a flash image)
  bool InFlash() const { return Path.empty(); }
  std::string Describe() const;
};

struct LoadedImage {
  std::string Name;
  std::string Path;     // the copy that was opened
  void *Handle = nullptr;
  void *Entry = nullptr; // the entry point symbol
  // Where the image is mapped: a host image's shared-object base, an emulated
  // image's load address.
  const void *Base = nullptr;
};

class ImageLoader {
public:
  explicit ImageLoader(Board &B) : B(B) {}
  ~ImageLoader();
  ImageLoader(const ImageLoader &) = delete;
  ImageLoader &operator=(const ImageLoader &) = delete;

  // Opens a new copy of Source, attaches it to the board under Name and resolves
  // EntrySymbol. Throws std::runtime_error when the file or the symbol is missing, or
  // when the image lies in flash and no emulated processor runs images.
  const LoadedImage &Load(const std::string &Name, const ImageSource &Source,
                          const std::string &EntrySymbol);
  const std::deque<LoadedImage> &All() const { return Loaded; }

  // Where the host images of this build are (FW_HOST_IMAGE_DIR or $FW_IMAGE_DIR).
  static std::string ImagePath(const std::string &Module);
  // Module's file in the folder $EnvVar names, else in BuiltIn (else "."), with Extension.
  static std::string ImageFile(const char *EnvVar, const char *BuiltIn, const std::string &Module,
                               const char *Extension);

private:
  Board &B;
  std::deque<LoadedImage> Loaded;
  std::string TempDir;
};

} // namespace sim
