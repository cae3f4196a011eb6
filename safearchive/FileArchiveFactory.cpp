// The archive service's factory: file archives and signals.
#include "durev/Object.h"
#include "safearchive/FileArchiveImpl.h"
#include "safearchive/SignalImpl.h"

namespace SafeArchive {
namespace {

Module::FactoryRegistration g_fileArchiveFactory{
    {kFileArchiveClsid, &Object::CreatorOf<FileArchiveImpl>},
    {kSignalClsid, &Object::CreatorOf<SignalImpl>},
};

}  // namespace
}  // namespace SafeArchive
