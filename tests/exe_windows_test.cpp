// The helper's exe as Windows sees the file: its version resource, manifest and icon, its
// subsystem, and that it is stripped and needs no DLL beyond the system's.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/wide_windows.h"

namespace {

namespace fs = std::filesystem;

using base::narrow;
using base::wide;

// Reads one string of the version resource, or gives "" when it is absent or empty, so a missing
// entry shows up as a failed comparison. The value points into info; the returned string is a
// copy.
std::string versionString(const std::vector<char>& info, const char* name) {
  void* value = nullptr;
  UINT size = 0;
  // Strings are filed by language and code page, here U.S. English and Unicode. A resource built
  // under another pair would not be found by this key.
  std::wstring key = L"\\StringFileInfo\\040904B0\\" + wide(name);
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &size) || size == 0) return "";
  return narrow(static_cast<const wchar_t*>(value));
}

TEST(Exe, VersionResource) {
  std::wstring exe = wide(HELPER_BIN);
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root block holds the binary version numbers, kept apart from the strings, so the two can
  // disagree and both are checked. The pointer leads into info and is not freed.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // MAKELONG takes the low word first: (0, 1) is 0x00010000, major 1 and minor 0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(versionString(info, "FileVersion"), "1.0.0");
  EXPECT_EQ(versionString(info, "ProductVersion"), "1.0.0");
  EXPECT_EQ(versionString(info, "ProductName"), "lumetra Claude helper");
  EXPECT_NE(versionString(info, "FileDescription").find("Claude Code"), std::string::npos);
}

TEST(Exe, ManifestAndIcon) {
  // Loaded as data, the exe's resources can be read without running its code or loading its
  // imports.
  HMODULE m = LoadLibraryExW(wide(HELPER_BIN).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(r, nullptr) << "no manifest";
  const char* data = static_cast<const char*>(LockResource(LoadResource(m, r)));
  // A resource has no closing zero, so its length comes from SizeofResource. The copy is needed
  // because the data goes away with FreeLibrary.
  std::string manifest(data, SizeofResource(m, r));
  // The opening and the closing part of a tag are looked for separately, since attributes such as
  // a namespace may stand between them.
  for (const char* part : {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
                           "<longPathAware", ">true</longPathAware>", "<activeCodePage",
                           ">UTF-8</activeCodePage>", "level=\"asInvoker\""}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << " not in\n" << manifest;
  }
  EXPECT_NE(FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr)  // RT_GROUP_ICON
      << "no icon";
  FreeLibrary(m);
}

// The PE file read as bytes: headers, sections, and the import table through the sections.
struct PE {
  std::vector<char> bytes;
  IMAGE_NT_HEADERS64 nt{};
  std::vector<IMAGE_SECTION_HEADER> sections;

  explicit PE(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, bytes.data(), sizeof dos);
    std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
    // The section table follows the optional header, whose length is taken from the file header
    // rather than from the size of the struct.
    std::size_t at = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                     nt.FileHeader.SizeOfOptionalHeader;
    sections.resize(nt.FileHeader.NumberOfSections);
    std::memcpy(sections.data(), bytes.data() + at, sections.size() * sizeof sections[0]);
  }
  // Turns an address in the loaded image into a pointer into bytes. With a section at 0x3000 whose
  // data starts at 0x1200 in the file, 0x3010 gives offset 0x1210. An address outside every
  // section's file data gives null.
  const char* at(DWORD rva) const {
    for (const auto& s : sections) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
        return bytes.data() + s.PointerToRawData + (rva - s.VirtualAddress);
      }
    }
    return nullptr;
  }
  std::vector<std::string> imports() const {
    std::vector<std::string> out;
    const auto& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The table carries no count: a descriptor with a zero name ends it. If its address lies in no
    // section, the list comes back empty.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(dir.VirtualAddress));
         d != nullptr && d->Name != 0; ++d) {
      out.emplace_back(at(d->Name));
    }
    return out;
  }
};

TEST(Exe, WindowlessStrippedAndSelfContained) {
  PE pe{fs::path(wide(HELPER_BIN))};
  // A wrong signature means the headers were not found where expected, and no field checked below
  // would mean anything.
  ASSERT_EQ(pe.nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(pe.nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(pe.nt.FileHeader.PointerToSymbolTable, 0u) << "symbols left in";
  EXPECT_EQ(pe.nt.FileHeader.NumberOfSymbols, 0u);
  // A section name fills up to 8 bytes and has no closing zero when it uses them all, hence
  // strnlen. Longer names are stored as a slash and an offset into the string table.
  for (const auto& s : pe.sections) {
    std::string name(reinterpret_cast<const char*>(s.Name),
                     strnlen(reinterpret_cast<const char*>(s.Name), 8));
    EXPECT_NE(name.rfind(".debug", 0), 0u) << "debug section " << name;
    EXPECT_NE(name.rfind("/", 0), 0u) << "long-named (debug) section " << name;
  }
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  std::vector<std::string> dlls = pe.imports();
  // With an empty list the loop below would pass without having checked anything.
  EXPECT_FALSE(dlls.empty());
  for (const std::string& dll : dlls) {
    EXPECT_TRUE(fs::exists(fs::path(sys) / dll)) << dll << " is not a system DLL";
  }
}

}  // namespace
