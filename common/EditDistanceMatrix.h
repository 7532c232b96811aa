#pragma once
// Line diff by Levenshtein distance over lines: describes the difference of
// two texts as groups of inserted, deleted and modified lines, each rendered
// as a short text indented by the nesting depth of the new text (suits
// indented XML). Comparisons whose matrix would need 13,107,200 cells or
// more throw Exception instead of running. One thread at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/DiffLine.h"

class EditDistanceMatrix {
public:
    enum eEditOperation { DELETE_OP = 0, INSERT_OP = 1, MODIFY_OP = 2 };

    struct EditOperation {
        eEditOperation op;
        uint32_t sourceIndex;
        uint32_t targetIndex;
        int indentation;
    };

    EditDistanceMatrix(const char* name, bool lineNumbers);

    // Append the lines of a text or file; answer the new line count.
    uint32_t SetSource(const std::string& text);
    uint32_t SetSource(const char* data, int length);
    uint32_t SetTarget(const std::string& text);
    uint32_t SetTarget(const char* data, int length);
    uint32_t SetSourceFile(const std::string& path);
    uint32_t SetTargetFile(const std::string& path);

    // Runs the comparison; one event per group, in text order.
    void CreateDiffEvents(std::vector<std::pair<eEditOperation, std::string>>& events);
    uint32_t GetEditDistance() const { return mDistance; }
    // The last comparison as one text, groups separated by "---".
    void BuildDiffDesc(std::string& text);

    static const uint64_t kMaxCells = 13107200;

private:
    using Lines = std::vector<std::shared_ptr<DiffLine>>;

    static uint32_t AppendLines(Lines& lines, const std::string& text);
    void RemoveCommonEnds();
    void FillMatrix();
    void WalkBack();
    void GroupOperations();
    std::string DescribeGroup(size_t first, size_t last) const;
    std::string DescribeOperation(const EditOperation& op) const;

    uint32_t& Cell(uint32_t i, uint32_t j) { return mMatrix[size_t(i) * (mTargetCount + 1) + j]; }
    int64_t GetCurrent() { return Cell(mX, mY); }
    int64_t PeekUp() { return mX > 0 ? Cell(mX - 1, mY) : int64_t(Cell(0, mY)) + 1; }
    int64_t PeekLeft() { return mY > 0 ? Cell(mX, mY - 1) : int64_t(Cell(mX, 0)) + 1; }
    int64_t PeekLeftUp() {
        return mX > 0 && mY > 0 ? Cell(mX - 1, mY - 1) : GetCurrent() + 1;
    }
    void GoUp() { --mX; }
    void GoLeft() { --mY; }
    void GoLeftUp() { --mX, --mY; }

    std::vector<uint32_t> mMatrix;
    Lines mSource;
    Lines mTarget;
    std::string mName;
    uint32_t mDistance = 0;
    uint32_t mSourceCount = 0;
    uint32_t mTargetCount = 0;
    uint32_t mSkippedLeading = 0;
    bool mLineNumbers;
    std::map<int, int> mDepth;

    uint32_t mX = 0;
    uint32_t mY = 0;
    std::vector<EditOperation> mOperations;
    // Index of the first operation of each group, plus the end.
    std::vector<size_t> mGroupStarts;
};
