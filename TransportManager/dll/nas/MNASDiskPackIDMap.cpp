/*
 * Keeps the serial-to-disk-pack-id table in one heap object reached through Table(). Every read
 * and write happens under that object's critical section.
 */
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"

#include <map>

#include "shared/UThread.h"

namespace {

struct DiskPackIDs {
    UThread::CriticalSection gDiskPackIDMapCS;
    std::map<std::wstring, std::wstring> gDiskPackIDMap;
};

DiskPackIDs& Table()
{
    // Never destroyed: NAS poll threads may still ask while the process ends.
    static DiskPackIDs* table = new DiskPackIDs;
    return *table;
}

}  // namespace

void MNASDiskPackIDMap::Set(const std::wstring& serial, const std::wstring& diskPackID)
{
    DiskPackIDs& table = Table();
    UThread::Locker lock(table.gDiskPackIDMapCS);
    // Set overwrites any id stored earlier for the serial.
    table.gDiskPackIDMap[serial] = diskPackID;
}

void MNASDiskPackIDMap::Erase(const std::wstring& serial)
{
    DiskPackIDs& table = Table();
    UThread::Locker lock(table.gDiskPackIDMapCS);
    table.gDiskPackIDMap.erase(serial);
}

void MNASDiskPackIDMap::Clear()
{
    DiskPackIDs& table = Table();
    UThread::Locker lock(table.gDiskPackIDMapCS);
    table.gDiskPackIDMap.clear();
}

std::wstring getDiskPackID(const std::wstring& serial)
{
    DiskPackIDs& table = Table();
    UThread::Locker lock(table.gDiskPackIDMapCS);
    // operator[] inserts an empty entry for an unknown serial, so lookups grow the table until
    // Erase or Clear. The returned text is copied out before the lock is released.
    return table.gDiskPackIDMap[serial];
}
