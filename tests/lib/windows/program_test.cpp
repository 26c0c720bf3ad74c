// The Windows program as the build leaves it, read back from its .exe: the
// application icon, the version information and the manifest among its
// resources, the subsystem and export table in its headers, and the
// WebView2 loader beside it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "base/version.hpp"
#include "platform/update_installer.hpp"
#include "platform/windows/win_text.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

// The build folder: the program and the loader lie beside the test programs.
fs::path build_folder() { return running_program_path().parent_path(); }

fs::path program_path() { return build_folder() / L"quelm-sadrin-plugins.exe"; }

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's resources, mapped as data: nothing of it runs.
class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << "cannot map " << program_path().string() << ": error " << ::GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) ::FreeLibrary(module_);
    }

    // The bytes of one resource, or none.
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = ::FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = ::LoadResource(module_, found);
        const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
        if (bytes == nullptr) return {};
        return std::string(static_cast<const char*>(bytes), ::SizeofResource(module_, found));
    }

    HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// An icon group resource: its header, then one entry per image.
struct IconGroupHeader {
    WORD reserved;
    WORD type;  // 1: icons
    WORD count;
};
struct IconGroupEntry {
    BYTE width;  // 0 stands for 256
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bits_per_pixel;
    DWORD bytes;
    WORD id;  // the RT_ICON resource of the image
};
#pragma pack(pop)

constexpr char PNG_SIGNATURE[] = "\x89PNG\r\n\x1a\n";

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// The application icon is the group 32512, the one the window loads: six
// 32-bit images of 16 to 256 pixels, each stored as a PNG of its size.
TEST_F(ProgramResources, TheApplicationIconHasItsSixSizesAsPngImages) {
    const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    ASSERT_GE(group.size(), sizeof(IconGroupHeader)) << "no icon group 32512";
    IconGroupHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(IconGroupEntry));

    const int sizes[] = {16, 24, 32, 48, 64, 256};
    ASSERT_EQ(header.count, std::size(sizes));
    for (std::size_t i = 0; i < header.count; ++i) {
        IconGroupEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
        const int size = entry.width == 0 ? 256 : entry.width;
        SCOPED_TRACE(size);
        EXPECT_EQ(size, sizes[i]);
        EXPECT_EQ(entry.height, entry.width);
        EXPECT_EQ(entry.bits_per_pixel, 32);
        const std::string image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
        ASSERT_EQ(image.size(), entry.bytes);
        ASSERT_GE(image.size(), 24u);
        EXPECT_EQ(image.compare(0, 8, PNG_SIGNATURE, 8), 0) << "stored as PNG";
        EXPECT_EQ(big_endian_at(image, 16), static_cast<std::uint32_t>(size)) << "PNG width";
        EXPECT_EQ(big_endian_at(image, 20), static_cast<std::uint32_t>(size)) << "PNG height";
    }
    // The system loads it at its standard icon size, as the window does.
    HICON icon = static_cast<HICON>(::LoadImageW(module_, MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    EXPECT_NE(icon, nullptr) << "error " << ::GetLastError();
    if (icon != nullptr) ::DestroyIcon(icon);
}

TEST_F(ProgramResources, TheVersionInformationNamesTheProductAndItsVersion) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program_path().c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version information: error " << ::GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program_path().c_str(), 0, size, info.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The fixed versions are the program's version with a fourth part 0.
    const std::string four = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                             std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                             std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                             std::to_string(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(four, std::string(APP_VERSION) + ".0");
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    // One string block, language neutral and Unicode.
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0000);
    EXPECT_EQ(static_cast<const WORD*>(value)[1], 0x04b0);

    const struct {
        const wchar_t* name;
        std::string expected;
    } strings[] = {
        {L"ProductName", PRODUCT_NAME},
        {L"FileDescription", PRODUCT_NAME},
        {L"FileVersion", APP_VERSION},
        {L"ProductVersion", APP_VERSION},
        {L"CompanyName", "quelmsadrin"},
    };
    for (const auto& s : strings) {
        const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + s.name;
        SCOPED_TRACE(fs::path(key).string());
        ASSERT_TRUE(::VerQueryValueW(info.data(), key.c_str(), &value, &length));
        // The length counts the terminating NUL.
        const std::wstring text(static_cast<const wchar_t*>(value), length > 0 ? length - 1 : 0);
        EXPECT_EQ(text, win::widen(s.expected));
    }
}

// One manifest, the project's own: the common controls of version 6 and no
// request for elevation (the elevated work runs in separate processes).
TEST_F(ProgramResources, TheManifestIsTheProjectsOwnAndAsksNoElevation) {
    int manifests = 0;
    ::EnumResourceNamesW(
        module_, RT_MANIFEST,
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);

    const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    const std::string source = read_bytes(fs::path(QSP_SOURCE_DIR) / "src/shell/windows/program.manifest");
    ASSERT_FALSE(source.empty()) << "the manifest's source cannot be read";
    EXPECT_EQ(manifest, source);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_EQ(manifest.find("requestedExecutionLevel"), std::string::npos);
}

// The system reads the manifest's DPI settings: per-monitor awareness of
// version 2, with version 1 where the system has no version 2, and "true/pm"
// for the systems before either word.
TEST(ProgramManifest, AsksForPerMonitorDpiAwareness) {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    const std::wstring program = program_path().wstring();
    request.lpSource = program.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = ::CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE)
        << "the manifest does not make an activation context: error " << ::GetLastError();
    auto setting = [&](const wchar_t* space, const wchar_t* name) {
        wchar_t value[128] = L"";
        SIZE_T written = 0;
        if (!::QueryActCtxSettingsW(0, context, space, name, value, 128, &written)) return std::wstring(L"<none>");
        return std::wstring(value);
    };
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
              L"PerMonitorV2, PerMonitor");
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), L"true/pm");
    ::ReleaseActCtx(context);
}

// The headers of a PE file: the subsystem and the export table's size.
struct ImageFacts {
    WORD machine = 0;
    WORD subsystem = 0;
    DWORD export_table_size = 0;
    bool read = false;
};

ImageFacts image_facts(const fs::path& path) {
    ImageFacts facts;
    const std::string bytes = read_bytes(path);
    IMAGE_DOS_HEADER dos;
    if (bytes.size() < sizeof dos) return facts;
    std::memcpy(&dos, bytes.data(), sizeof dos);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return facts;
    IMAGE_NT_HEADERS64 nt;
    const auto at = static_cast<std::size_t>(dos.e_lfanew);
    if (bytes.size() < at + sizeof nt) return facts;
    std::memcpy(&nt, bytes.data() + at, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return facts;
    facts.machine = nt.FileHeader.Machine;
    facts.subsystem = nt.OptionalHeader.Subsystem;
    facts.export_table_size = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].Size;
    facts.read = true;
    return facts;
}

// One process of the GUI subsystem that exports nothing, with the x64
// WebView2 loader that its window loads beside it.
TEST(ProgramImage, IsAGuiProgramThatExportsNothingWithItsWebViewLoaderBesideIt) {
    const ImageFacts program = image_facts(program_path());
    ASSERT_TRUE(program.read) << "cannot read the headers of " << program_path().string();
    EXPECT_EQ(program.machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(program.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(program.export_table_size, 0u) << "a program exports no symbols";

    const ImageFacts loader = image_facts(build_folder() / L"WebView2Loader.dll");
    ASSERT_TRUE(loader.read) << "no WebView2Loader.dll beside the program";
    EXPECT_EQ(loader.machine, IMAGE_FILE_MACHINE_AMD64);
}

}  // namespace
}  // namespace qsp
