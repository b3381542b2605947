// The record-manager access library: every operation, by name.
//
// Conventions. Operations are procedures without a result; outcomes come back in BtrStatus
// (btrlib/shared_state.h) and in the caller's variables. Numbers only read are `const int16_t&`
// and texts only read `const std::string&`, so literals can be passed; in-and-out values are
// non-const references and may be rewritten (file names are normalised in place, key buffers
// and data lengths are written back by the record manager). Texts are std::string holding any
// bytes. Data buffers are views carrying their size: a record, a byte array or a text's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "btrlib/runtime_error.h"
#include "btrlib/shared_state.h"

using DataBuffer = std::span<uint8_t>;

// Shared state and open-file table.
void BtrFindSlot(std::string& name, int16_t& slot, int16_t& found);
void BtrSlotInfo(int16_t& slot, std::string& name, int16_t& recLen, int16_t& lastLen);
void BtrOp(const int16_t& op, DataBuffer data, std::string& name, std::string& key,
           const int16_t& keyNum);

// File definitions, assembled in the library's SpecBuffer.
void BtrFileSpec(const int16_t& recLen, const int16_t& pageSize, const int16_t& numKeys,
                 const int16_t& fileFlags, const int16_t& preallocPages, const int16_t& keyPos,
                 const int16_t& keyLen, const int16_t& keyFlags, const int16_t& typeAndNull);
void BtrFileSpecEx(const int16_t& recLen, const int16_t& pageSize, const int16_t& numKeys,
                   const int16_t& fileFlags, const int16_t& preallocPages, const int16_t& keyPos,
                   const int16_t& keyLen, const int16_t& keyFlags, const int16_t& extType,
                   const int16_t& nullValue);
void BtrAddKeySeg(const int16_t& keyPos, const int16_t& keyLen, const int16_t& keyFlags,
                  const int16_t& typeAndNull);
void BtrAddKeySegEx(const int16_t& keyPos, const int16_t& keyLen, const int16_t& keyFlags,
                    const int16_t& extType, const int16_t& nullValue);
void BtrAddAltSeq(const std::string& fileName);

// Opening, creating and closing files.
void BtrOpen(std::string& name, const int16_t& mode, DataBuffer record, const int16_t& recLen,
             int16_t& dataLen, std::string& owner);
void BtrClose(std::string& name);
void BtrCloseAll();
void BtrCreate(std::string& name);
void BtrCreateNew(std::string& name);

// Keyword retrieval and lock options.
void BtrGet(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
            const std::string& lock, const std::string& op);
void BtrLockBias(const std::string& lock, int16_t& op);

// Record writes.
void BtrInsert(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
               int16_t& dataLen);
void BtrInsertExt(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                  int16_t& dataLen);
void BtrUpdate(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
               int16_t& dataLen);
void BtrDelete(std::string& name, const int16_t& keyNum);
void BtrInsertReread(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                     int16_t& dataLen, const std::string& lock);
void BtrInsertExtReread(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                        int16_t& dataLen, const std::string& lock);
void BtrUpdateReget(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                    int16_t& dataLen, const std::string& lock);

// Positioning, stepping and unlocking.
void BtrGetPosition(std::string& name, DataBuffer data);
void BtrGetDirect(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
                  const std::string& lock);
void BtrReread(std::string& name, const int16_t& keyNum, DataBuffer data, std::string& key,
               const std::string& lock);
void BtrStepFirst(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrStepLast(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrStepNext(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrStepDirect(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrStepPrev(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrStepNextExt(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrStepPrevExt(std::string& name, DataBuffer data, std::string& key, const std::string& lock);
void BtrUnlock(std::string& name);
void BtrUnlockAll(std::string& name);
void BtrUnlockRecord(std::string& name, DataBuffer data);

// File and engine services.
void BtrBeginTran();
void BtrEndTran();
void BtrAbortTran();
void BtrStop();
void BtrSetDir(std::string& path);
void BtrGetDir(const int16_t& drive, std::string& dir);
void BtrReset(const int16_t& keyNum, const int16_t& connection);
void BtrVersion(DataBuffer buffer);
void BtrClearOwner(std::string& name);
void BtrDropIndex(std::string& name, const int16_t& keyNum);
void BtrExtend(std::string& name, const int16_t& keyNum, std::string& extPath);
void BtrSetOwner(std::string& name, const int16_t& firstFlag, const int16_t& secondFlag,
                 std::string& owner);
void BtrStat(std::string& name, DataBuffer buffer, int16_t& dataLen, std::string& key);
void BtrAddIndex(std::string& name);
