// rowpeek: prints the text of every cell of a list-view control that belongs to
// another process, one row per line, each cell followed by a tab.
//
//   rowpeek <window handle in decimal>
//   rowpeek                      (prompts, then reads the handle from standard input)
//
// LVM_GETITEMTEXTA takes its item record and text buffer by address in the process
// that owns the control, so both live in memory allocated in that process; the
// control fills them and the text is copied back.
//
// Exit status: -1 when the handle, the header or the process cannot be used,
// 1 when a cell cannot be read, 0 otherwise.
#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// The record is written into the other process in the 64-bit layout.
static_assert(sizeof(void*) == 8, "rowpeek is a 64-bit program");
static_assert(sizeof(LVITEMA) == 88, "LVITEMA must have its 64-bit layout");

constexpr SIZE_T kTextRegionSize = 1024;
constexpr int kTextMax = 1023;  // room for 1022 characters and the terminating zero
constexpr DWORD kProcessAccess = PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE;

constexpr int kUnusable = -1;
constexpr int kCellUnreadable = 1;

// First argument: strtol semantics (leading blanks and a sign accepted, stops at the
// first non-digit, 0 without digits, clamped to the 32-bit range), widened with its sign.
HWND handle_from_argument(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    return reinterpret_cast<HWND>(static_cast<intptr_t>(value));
}

// Standard input: an unsigned 64-bit decimal number; anything else leaves 0.
HWND handle_from_input()
{
    unsigned long long value = 0;
    if (!(std::cin >> value)) {
        value = 0;
    }
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}

// A 64-bit record in a 32-bit process would be misread there, and the control would
// write through a truncated pointer. A process we cannot ask about is treated alike.
bool is_other_bitness(HANDLE process)
{
    BOOL wow64 = FALSE;
    if (!IsWow64Process(process, &wow64)) {
        return true;
    }
    return wow64 != FALSE;
}

}  // namespace

int main(int argc, char** argv)
{
    HWND list;
    if (argc > 1) {
        list = handle_from_argument(argv[1]);
    } else {
        std::cout << "Input ListView Handle." << std::endl;
        list = handle_from_input();
    }
    if (list == nullptr) {
        std::cout << "[Error] Invalid parameters" << std::endl;
        return kUnusable;
    }

    DWORD process_id = 0;
    GetWindowThreadProcessId(list, &process_id);
    if (process_id == 0) {
        // Not fatal here: a window that does not exist also has no header, below.
        std::cout << "[Error] Get Processid failed, error code:" << GetLastError() << std::endl;
    }

    HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
    if (header == nullptr) {
        std::cout << "[Error] Can not get header!" << std::endl;
        return kUnusable;
    }
    LRESULT column_result = SendMessageA(header, HDM_GETITEMCOUNT, 0, 0);
    if (column_result == 0 || column_result == -1) {
        std::cout << "[Error] Can not get header count!" << std::endl;
        return kUnusable;
    }
    LRESULT row_result = SendMessageA(list, LVM_GETITEMCOUNT, 0, 0);
    if (row_result == 0) {
        return 0;
    }
    const uint32_t columns = static_cast<uint32_t>(column_result);
    const uint32_t rows = static_cast<uint32_t>(row_result);

    // PROCESS_QUERY_LIMITED_INFORMATION only serves the bitness check below.
    HANDLE process = OpenProcess(kProcessAccess | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) {
        std::cout << "[Error] open process failed:" << GetLastError() << std::endl;
        return kUnusable;
    }
    if (is_other_bitness(process)) {
        std::cout << "[Error] The list belongs to a 32-bit process, which is not supported" << std::endl;
        CloseHandle(process);
        return kUnusable;
    }

    // A failed allocation gives a null address; the first write then fails and says so.
    // Without a text region the control would be handed a null text pointer to fill,
    // so the record region is given up as well and the write fails just the same.
    void* remote_item = VirtualAllocEx(process, nullptr, sizeof(LVITEMA), MEM_COMMIT, PAGE_READWRITE);
    void* remote_text = VirtualAllocEx(process, nullptr, kTextRegionSize, MEM_COMMIT, PAGE_READWRITE);
    if (remote_text == nullptr && remote_item != nullptr) {
        VirtualFreeEx(process, remote_item, 0, MEM_RELEASE);
        remote_item = nullptr;
    }

    static char text[kTextRegionSize] = {};
    LVITEMA item = {};
    item.mask = LVIF_TEXT;

    int status = 0;
    for (uint32_t r = 0; r < rows && status == 0; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            item.iItem = static_cast<int>(r);
            item.iSubItem = static_cast<int>(c);
            item.pszText = static_cast<LPSTR>(remote_text);
            item.cchTextMax = kTextMax;
            if (!WriteProcessMemory(process, remote_item, &item, sizeof(item), nullptr)) {
                std::cout << "[Error] WriteProcessMemory failed,error code:" << GetLastError() << std::endl;
                status = kCellUnreadable;
                break;
            }
            LRESULT length = SendMessageA(list, LVM_GETITEMTEXTA, r, reinterpret_cast<LPARAM>(remote_item));
            if (length != 0) {
                if (!ReadProcessMemory(process, remote_text, text, sizeof(text), nullptr)) {
                    std::cout << "[Error] ReadProcessMemory failed,error code:" << GetLastError() << std::endl;
                    status = kCellUnreadable;
                    break;
                }
                // The other process decides what the region holds: never trust it to
                // have ended the text within the room it was given.
                text[kTextMax - 1] = '\0';
                std::cout << text;
            }
            std::cout << '\t';
        }
        if (status == 0) {
            std::cout << std::endl;
        }
    }

    if (remote_item != nullptr) {
        VirtualFreeEx(process, remote_item, 0, MEM_RELEASE);
    }
    if (remote_text != nullptr) {
        VirtualFreeEx(process, remote_text, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return status;
}
