/*
 * Turns an image's name and source into a loaded image with a resolved entry point, and undoes
 * that on destruction. Load offers each request to the current image-call router first; if there
 * is none or it declines, a file source is copied into a private temporary directory, opened with
 * dlopen and attached to the board, while a flash source is refused. The records, open handles and
 * temporary directory all belong to the loader, so entry pointers into host images hold only while
 * it lives.
 */
#include "ImageLoader.h"
#include "ImageCall.h"

#include "Library/Primitives/Host/HostBus.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace sim {

namespace fs = std::filesystem;

ImageLoader::~ImageLoader() {
  for (auto It = Loaded.rbegin(); It != Loaded.rend(); ++It) {
    if (It->Handle != nullptr) {
      // The base is forgotten while the image is still mapped; after dlclose the same address may
      // be given to another object.
      B.ForgetImageBase(It->Base);
      dlclose(It->Handle);
    }
  }
  if (!TempDir.empty()) {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code Ignored;
    fs::remove_all(TempDir, Ignored);
  }
}

std::string ImageLoader::ImageFile(const char *EnvVar, const char *BuiltIn,
                                   const std::string &Module, const char *Extension) {
  const char *Dir = std::getenv(EnvVar);
  std::string Base = Dir ? Dir : BuiltIn ? BuiltIn : ".";
  return Base + "/" + Module + Extension;
}

std::string ImageLoader::ImagePath(const std::string &Module) {
#ifdef FW_HOST_IMAGE_DIR
  return ImageFile("FW_IMAGE_DIR", FW_HOST_IMAGE_DIR, Module, ".so");
#else
  return ImageFile("FW_IMAGE_DIR", nullptr, Module, ".so");
#endif
}

std::string ImageSource::Describe() const {
  if (!InFlash()) {
    return Path;
  }
  // The longest text is 53 characters (16 hex digits and 20 decimal ones), so 64 bytes suffice.
  char Text[64];
  std::snprintf(Text, sizeof Text, "flash 0x%llX (%llu bytes)", (unsigned long long)FlashAddress,
                (unsigned long long)FlashSize);
  return Text;
}

const LoadedImage &ImageLoader::Load(const std::string &Name, const ImageSource &Source,
                                     const std::string &EntrySymbol) {
  if (ImageCallRouter *Router = CurrentImageCallRouter()) {
    LoadedImage Emulated;
    if (Router->LoadImage(Name, Source, EntrySymbol, Emulated)) {
      Loaded.push_back(std::move(Emulated));
      return Loaded.back();
    }
  }
  if (Source.InFlash()) {
    throw std::runtime_error("image " + Name + " lies in flash (" + Source.Describe() +
                             "): only the emulated processor runs it");
  }
  const std::string &Path = Source.Path;
  if (TempDir.empty()) {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string.
    std::string Template = (fs::temp_directory_path() / "fwsim-XXXXXX").string();
    if (mkdtemp(Template.data()) == nullptr) {
      throw std::runtime_error("cannot create a directory for image copies");
    }
    TempDir = Template;
  }
  // The count of records so far keeps copies of one name apart: Foo loaded twice first gives
  // Foo-0.so and Foo-1.so. A failed load adds no record, so a retry can meet its own old copy,
  // hence the overwrite.
  fs::path Copy = fs::path(TempDir) / (Name + "-" + std::to_string(Loaded.size()) + ".so");
  std::error_code Error;
  fs::copy_file(Path, Copy, fs::copy_options::overwrite_existing, Error);
  if (Error) {
    throw std::runtime_error("cannot read image " + Path + ": " + Error.message());
  }
  void *Handle = dlopen(Copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    throw std::runtime_error(std::string("cannot load image ") + Path + ": " + dlerror());
  }
  auto *Attach = reinterpret_cast<decltype(&HostPrimitivesAttach)>(dlsym(Handle, "HostPrimitivesAttach"));
  void *Entry = dlsym(Handle, EntrySymbol.c_str());
  if (Attach == nullptr || Entry == nullptr) {
    dlclose(Handle);
    throw std::runtime_error("image " + Path + " lacks " +
                             (Attach == nullptr ? std::string("HostPrimitivesAttach") : EntrySymbol));
  }
  Attach(B.Bus(), B.ImageContext(Name));
  Dl_info Info{};
  const void *Base = dladdr(Entry, &Info) != 0 ? Info.dli_fbase : nullptr;
  if (Base != nullptr) {
    B.NoteImageBase(Base, Name);
  }
  // A deque's push_back leaves references to its elements valid, so records returned earlier
  // survive later loads.
  Loaded.push_back({Name, Copy.string(), Handle, Entry, Base});
  return Loaded.back();
}

} // namespace sim
