// Shell services: special folders with an item-list stand-in, the shell allocator and path
// helpers, declared for POSIX with the Windows names and signatures.
//
// Special folders follow the XDG base directories: CSIDL_LOCAL_APPDATA is $XDG_DATA_HOME (else
// $HOME/.local/share), CSIDL_APPDATA is $XDG_CONFIG_HOME (else $HOME/.config); the look-up fails
// when neither the variable nor HOME is set. As the base-directory rules ask, a variable that
// holds a relative path is invalid and ignored (the fallback under HOME is used). Other folder ids answer E_INVALIDARG. As on Windows,
// where these folders always exist, a folder that is missing is made (mode 0700) by the look-up.
//
// An item list here is one item holding the folder's native path as UTF-16 (with terminator),
// followed by the empty item that ends every list; it is allocated with the shell allocator
// (SHGetMalloc, the COM task allocator) and freed by the caller through it or ILFree.
#pragma once
#include "tv/base.h"

#pragma pack(push, 1)
typedef struct _SHITEMID {
  USHORT cb;  // size of this item, cb included
  BYTE abID[1];
} SHITEMID, *LPSHITEMID;
typedef const SHITEMID* LPCSHITEMID;
typedef struct _ITEMIDLIST {
  SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
#pragma pack(pop)
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

#define SHSTDAPI STDAPI
#define SHSTDAPI_(type) STDAPI_(type)
#define LWSTDAPI_(type) STDAPI_(type)

SHSTDAPI SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl);
// Writes the folder path (at most MAX_PATH characters with the terminator); FALSE when the list
// is null or not one of ours, or the path does not fit.
SHSTDAPI_(BOOL) SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);
typedef int GPFIDL_FLAGS;
#define GPFIDL_DEFAULT 0x0
// Writes the folder path into a buffer of cchPath characters (terminator included); FALSE when
// the list is null or not one of ours, or the path does not fit. With a large buffer it tells a
// folder whose path is longer than MAX_PATH from an item list that has no path at all.
SHSTDAPI_(BOOL) SHGetPathFromIDListEx(PCIDLIST_ABSOLUTE pidl, PWSTR pszPath, DWORD cchPath, GPFIDL_FLAGS uOpts);
SHSTDAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
SHSTDAPI SHGetMalloc(IMalloc** ppMalloc);
SHSTDAPI_(void) ILFree(LPITEMIDLIST pidl);
// Removes the extension of the last path component (from its last dot), if it has one.
LWSTDAPI_(void) PathRemoveExtensionW(LPWSTR pszPath);
LWSTDAPI_(LPWSTR) PathFindExtensionW(LPCWSTR pszPath);
LWSTDAPI_(LPWSTR) PathFindFileNameW(LPCWSTR pszPath);
