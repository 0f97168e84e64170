// The class table: MsgFile, then MsgFormat. Both rows make their class object as a
// CComClassFactory kept as CComObjectCached, which creates plain instances (CComObject) without
// an outer unknown and aggregated ones (CComAggObject) with one.
#include "module/module.h"
#include "plugin/msg_file.h"
#include "plugin/msg_format.h"

extern "C" const GUID LIBID_TRELVANELib = {0x7E11C994, 0x6343, 0x4C7E, {0xBC, 0xFC, 0x0C, 0x53, 0x9C, 0xB6, 0x0D, 0x80}};

namespace {
typedef CComCreator<CComObjectCached<CComClassFactory>> ClassObjectCreator;
}

_TV_OBJMAP_ENTRY ObjectMap[] = {
    {&CLSID_MsgFile, 102, &ClassObjectCreator::CreateInstance, &CMsgFile::_CreatorClass::CreateInstance, nullptr,
     &CMsgFile::ObjectMain},
    {&CLSID_MsgFormat, 104, &ClassObjectCreator::CreateInstance, &CMsgFormat::_CreatorClass::CreateInstance, nullptr,
     &CMsgFormat::ObjectMain},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};
