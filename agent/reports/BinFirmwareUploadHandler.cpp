/*
 * Takes a firmware upload from the first body piece to the start of the installer. doStart opens a
 * temporary file, doRcvBody appends to it, and doEnd checks the finished file, copies the setup
 * image out of it and starts the installation if the version is newer. An open mFile marks an
 * upload in progress, and the status in the shared installFrame tells others about it. Both have
 * to agree before data is accepted, and cleanup returns both to their resting state.
 */
#include "agent/reports/BinFirmwareUploadHandler.h"

#include "agent/reports/FirmImage.h"
#include "agent/reports/FirmwareSignature.h"
#include "agent/reports/installFrame.h"
#include "common/AgentVersion.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/uskb.h"
#include "db/DataSet.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"
#include "libagent/ProcessStart.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// Both the size of the image array in doEnd and the limit given to the parser, so the two must
// change together.
constexpr int kMaxImages = 2;
constexpr int kCopyPiece = 512;
// Offsets of the format are 32-bit.
constexpr uint64_t kMaxImageBytes = 0xFFFFFFFFull;

}  // namespace

// Read callback for the firmware parser. At the end of the file it returns a short count or 0; a
// read error gives -1 even if some bytes arrived.
int firmare_read_func(void* file, void* buffer, int length) {
    FILE* f = static_cast<FILE*>(file);
    const size_t got = fread(buffer, 1, static_cast<size_t>(length), f);
    return ferror(f) ? -1 : static_cast<int>(got);
}

BinFirmwareUploadHandler::BinFirmwareUploadHandler(installFrame* frame)
    : mFrame(frame),
      mDataFolder(Paths::get(PathId::DbDir)),
      mTempPath(StringUtils::concatPath(mDataFolder.c_str(), "tempSetup.firm")),
      mSetupPath(StringUtils::concatPath(mDataFolder.c_str(), "setup.dmg")) {}

// An exception leaving a destructor would end the process, so it is logged here instead.
BinFirmwareUploadHandler::~BinFirmwareUploadHandler() {
    try {
        cleanup();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Firmware Module: clean-up failed: %s\n", e.what());
    }
}

// A missing request or session counts as not permitted. Beyond full permission the frame must be
// idle, so one upload or installation cannot start over another.
bool BinFirmwareUploadHandler::mayUpload() const {
    const NASSession* session = mCurRequest ? mCurRequest->mSession : nullptr;
    if (!session || session->getPermission() != PERM_FULL) {
        DlogFunc(DLOG_ERROR, "Firmware Module: upload refused: the session may not install software\n");
        return false;
    }
    return mFrame->testUpgradeStatus() == installFrame::kIdle;
}

void BinFirmwareUploadHandler::doStart() {
    if (!mayUpload()) {
        // Tells doEnd that the frame's status belongs to someone else and must be left alone.
        // mFile stays null, so the body pieces that follow are dropped.
        mRefused = true;
        return;
    }
    mBuffers = 0;
    mBytesWritten = 0;
    mFrame->beginUpload();
    mFrame->updateUpgradeStatus(installFrame::kUpload, "Starting download", std::string());
    ZV_ASSERT(!mFile);
    mFile = FSUtils::openFile(mTempPath, "wb", true);
    mFrame->installStep();
    // No answer is sent yet: with mFile null the pieces are discarded, and doEnd reports the
    // failure and sets the status back to idle.
    if (!mFile) DlogFunc(DLOG_ERROR, "Firmware Module: Unable to open temporary file\n");
}

void BinFirmwareUploadHandler::doRcvBody(uskb* piece) {
    if (mFile && mFrame->testUpgradeStatus() == installFrame::kUpload) {
        mFrame->updateUpgradeStatus(installFrame::kUpload, "Downloading", std::string());
        const int length = piece->length();
        // The sum is made in 64 bits, so it cannot wrap at the limit. An image of exactly
        // 4294967295 bytes still fits; one byte more is refused before it is written.
        const bool fits = mBytesWritten + static_cast<uint64_t>(length) <= kMaxImageBytes;
        if (fits && fwrite(piece->data(), 1, static_cast<size_t>(length), mFile) == static_cast<size_t>(length)) {
            mBytesWritten += static_cast<uint64_t>(length);
            // Progress moves once per kBuffersPerStep pieces written, whatever their size.
            if (++mBuffers == kBuffersPerStep) {
                mFrame->installStep();
                mBuffers = 0;
            }
        } else {
            DlogFunc(DLOG_ERROR, "Firmware Module: write error after writing %d bytes and attempting to write %d more\n",
                     static_cast<int>(mBytesWritten), length);
            // Closes and deletes the partial file, so later pieces fail the mFile test and doEnd
            // answers with an upload failure.
            cleanup();
        }
    }
    // The handler owns the piece and frees it even when nothing was written.
    delete piece;
}

void BinFirmwareUploadHandler::doEnd() {
    AAPIResponse response;
    std::string body;
    response.mStatus = AAPI_RC_FAILURE;
    if (mFile && mFrame->testUpgradeStatus() == installFrame::kUpload) {
        DlogFunc(DLOG_INFO, "Starting upgrade process\n");
        // Closing flushes the buffered data, which must be on file before extractFirmFile opens
        // the same path for reading. Clearing mFile also keeps the cleanup at the end from
        // replacing the "Installing" status with idle.
        fclose(mFile);
        mFile = nullptr;
        zovra_image_t images[kMaxImages];
        const int setup = extractFirmFile(images);
        const char* failure = nullptr;
        // The else matters: images[setup] may be used only once setup is known to be a valid
        // index.
        if (setup == -1) failure = "Failed to extract firm file";
        else if (createSetupFile(images[setup]) == -1) failure = "Failed to create setup file";
        // Removed on success as well as on failure, since the installer works from the extracted
        // setup file.
        FSUtils::deleteFile(mTempPath.c_str());
        if (failure) {
            mFrame->updateUpgradeStatus(installFrame::kIdle, failure, std::string());
            DlogFunc(DLOG_ERROR, "%s\n", failure);
            body = AAPISUtil::createRcResponse(1, "Upload failure");
        } else {
            body = DataSet::toXML(DataSet(), false, true);
            unsigned long long running = 0, offered = 0;
            StringUtils::s2ver(getVersionStr(), running);
            StringUtils::s2ver(images[setup].version, offered);
            // Only a strictly higher version is installed. An equal or older one still gets an OK
            // answer, because the upload itself succeeded, and the frame goes back to idle.
            if (offered > running) install(images[setup]);
            else mFrame->updateUpgradeStatus(installFrame::kIdle, "Older version detected", std::string());
            response.mStatus = AAPI_RC_OK;
        }
    } else {
        body = AAPISUtil::createRcResponse(1, "Upload failure");
        // Skipped after a refusal, where the status may describe another upload or a running
        // installation.
        if (!mRefused) mFrame->updateUpgradeStatus(installFrame::kIdle, " ", std::string());
    }
    cleanup();
    response.mContentType = AAPI_CT_XML;
    AAPISUtil::sendWholeResponse(mChannel, mCurRequest, response, body, "Firmware Module", [] {});
}

void BinFirmwareUploadHandler::doAbort() { cleanup(); }

// Publishes the new status and arms the timer before starting the script. The script receives the
// setup file's path after "-r", and its output goes to installation.log.
void BinFirmwareUploadHandler::install(const zovra_image_t& image) {
    mFrame->updateUpgradeStatus(installFrame::kInstall, "Installing", image.version);
    mFrame->armInstallTimer();
    chmod(mSetupPath.c_str(), 0700);
    const std::string script = Paths::get(PathId::InstallerScript);
    const std::string log = StringUtils::concatPath(Paths::get(PathId::LogDir).c_str(), "installation.log");
    // The argument list is variadic, so its end needs a null of real pointer type; a bare 0 would
    // be passed as an int.
    RSExecAndContRedirectFileName("/bin/bash", nullptr, log.c_str(), nullptr, script.c_str(), "-r", mSetupPath.c_str(),
                                  static_cast<const char*>(nullptr));
}

// Returns the index of the setup image that passed each check, or -1. The file stays open to the
// end because the signature check reads from it too.
int BinFirmwareUploadHandler::extractFirmFile(zovra_image_t* images) {
    FILE* file = FSUtils::openFile(mTempPath, "rb", false);
    if (!file) {
        DlogFunc(DLOG_ERROR, "Firmware Error: cannot open firmware file \"%s\"\n", mTempPath.c_str());
        return -1;
    }
    const int count = zovra_firm_parse_stream_firmware(images, kMaxImages, &firmare_read_func, file);
    int setup = -1;
    if (count <= 0) {
        DlogFunc(DLOG_ERROR, "Firmware Error: parsing error (%d)\n", count);
    } else {
        // One bad image rejects the whole file, even if it is not the setup image. The -2 stops
        // this loop and also skips the search below, which runs only while setup is still -1; the
        // caller sees -1 in both cases.
        for (int i = 0; i < count && setup == -1; ++i)
            if (images[i].status != ZOVRA_FIRM_OK) {
                DlogFunc(DLOG_ERROR, "Invalid firmware image %d: %s\n", i, zovra_firm_get_err_str(images[i].status));
                setup = -2;
            }
        if (setup == -1) {
            if (images[0].image_type == ZOVRA_IMAGE_SETUP_DMG) setup = 0;
            else if (count > 1 && images[1].image_type == ZOVRA_IMAGE_SETUP_DMG) setup = 1;
            else DlogFunc(DLOG_ERROR, "Invalid firmware image, Could not find setup file\n");
        }
        if (setup >= 0 && std::string(zovra_firm_get_arch_str(images[setup].arch)) != "OSxX86") {
            DlogFunc(DLOG_ERROR, "Firmware Error: Incompatible firmware (Firmware Type: %s)\n",
                     zovra_firm_get_arch_str(images[setup].arch));
            setup = -1;
        }
        if (setup >= 0) {
            // The daemon runs what the image holds: only a signed one passes.
            images[setup].status = FirmwareSignature::verify(file, images[setup], Paths::get(PathId::FirmwareKey));
            if (images[setup].status != ZOVRA_FIRM_OK) {
                DlogFunc(DLOG_ERROR, "Invalid firmware image %d: %s\n", setup,
                         zovra_firm_get_err_str(images[setup].status));
                setup = -1;
            }
        }
    }
    fclose(file);
    return setup < 0 ? -1 : setup;
}

// Copies image_size bytes, starting at image_offset, from the upload into the setup file. A
// 1300-byte image goes over in pieces of 512, 512 and 276 bytes.
int BinFirmwareUploadHandler::createSetupFile(const zovra_image_t& image) {
    FILE* in = FSUtils::openFile(mTempPath, "rb", false);
    if (!in) {
        DlogFunc(DLOG_ERROR, "Firmware Module: Failed to open .firm file\n");
        return -1;
    }
    if (fseeko(in, static_cast<off_t>(image.image_offset), SEEK_SET) != 0) {
        fclose(in);
        return -1;
    }
    FILE* out = FSUtils::openFile(mSetupPath, "wb", true);
    if (!out) {
        DlogFunc(DLOG_ERROR, "Firmware Module: Failed to open setup file\n");
        fclose(in);
        return -1;
    }
    char piece[kCopyPiece];
    uint64_t left = image.image_size;
    int rc = 0;
    while (left > 0) {
        // Limiting the read to what is left keeps bytes of a following image out of the setup
        // file.
        const size_t got = fread(piece, 1, static_cast<size_t>(std::min<uint64_t>(left, kCopyPiece)), in);
        if (got == 0) break;
        if (fwrite(piece, 1, got, out) != got) {
            rc = -1;
            break;
        }
        left -= got;
    }
    fclose(in);
    // Buffered data may be written only at the close, so a full disk can show up here first and
    // has to count as a failure.
    if (fclose(out) != 0) rc = -1;
    return rc;
}

// May run repeatedly: without an open file it leaves the status and the disk alone, so the call
// after a finished or refused upload changes nothing but the byte count.
void BinFirmwareUploadHandler::cleanup() {
    if (mFile) {
        fclose(mFile);
        mFile = nullptr;
        FSUtils::deleteFile(mTempPath.c_str());
        mFrame->updateUpgradeStatus(installFrame::kIdle, "Upload cleanup", std::string());
    }
    mBytesWritten = 0;
}
