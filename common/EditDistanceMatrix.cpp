/*
 * Compares two texts line by line and renders the differences as tagged text blocks. The lines
 * gathered by the setters first lose their common start and end; the rest goes through a cost
 * matrix, a walk back over it that yields edit operations, and a pass that groups and indents
 * them. These steps share the line counts, matrix and operation list, so they must run in that
 * order. Operations index the shortened lists, and the skipped line count turns indexes back into
 * line numbers.
 */
#include "common/EditDistanceMatrix.h"

#include <algorithm>

#include "common/Exception.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"

namespace {

const char kBlanks[] = " \t\r\n";

std::string trimBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Counts characters, so a tab weighs as much as a space; a blank line counts as 0.
int indentOf(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;
    return static_cast<int>(first);
}

// Unequal hashes settle it cheaply; equal ones still need the text comparison, since different
// lines can share a hash.
bool sameLine(const DiffLine& a, const DiffLine& b) {
    return a.GetHash() == b.GetHash() && a.GetTrimmed() == b.GetTrimmed();
}

}  // namespace

EditDistanceMatrix::EditDistanceMatrix(const char* name, bool lineNumbers)
    : mLineNumbers(lineNumbers) {
    if (name) {
        mName = name;
        size_t slash = mName.rfind('/');
        if (slash != std::string::npos) mName = mName.substr(slash + 1);
    }
}

// Inner empty lines count but a final newline opens no further line: "a\n\nb\n" gives "a", "" and
// "b".
uint32_t EditDistanceMatrix::AppendLines(Lines& lines, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(std::make_shared<DiffLine>(text.substr(start, end - start), true));
        start = end + 1;
    }
    return static_cast<uint32_t>(lines.size());
}

uint32_t EditDistanceMatrix::SetSource(const std::string& text) {
    return mSourceCount = AppendLines(mSource, text);
}

uint32_t EditDistanceMatrix::SetSource(const char* data, int length) {
    return SetSource(std::string(data, static_cast<size_t>(std::max(length, 0))));
}

uint32_t EditDistanceMatrix::SetTarget(const std::string& text) {
    return mTargetCount = AppendLines(mTarget, text);
}

uint32_t EditDistanceMatrix::SetTarget(const char* data, int length) {
    return SetTarget(std::string(data, static_cast<size_t>(std::max(length, 0))));
}

uint32_t EditDistanceMatrix::SetSourceFile(const std::string& path) {
    std::string text;
    FileUtils::readFile(path, text, true, 0);
    return SetSource(text);
}

uint32_t EditDistanceMatrix::SetTargetFile(const std::string& path) {
    std::string text;
    FileUtils::readFile(path, text, true, 0);
    return SetTarget(text);
}

void EditDistanceMatrix::RemoveCommonEnds() {
    size_t lead = 0;
    while (lead < mSource.size() && lead < mTarget.size() &&
           mSource[lead]->GetTrimmed() == mTarget[lead]->GetTrimmed())
        ++lead;
    mSource.erase(mSource.begin(), mSource.begin() + static_cast<long>(lead));
    mTarget.erase(mTarget.begin(), mTarget.begin() + static_cast<long>(lead));
    mSkippedLeading += static_cast<uint32_t>(lead);
    // Works on what the first loop left, so no line is taken from both ends. Trailing lines need
    // no count because they shift no line numbers.
    while (!mSource.empty() && !mTarget.empty() &&
           mSource.back()->GetTrimmed() == mTarget.back()->GetTrimmed()) {
        mSource.pop_back();
        mTarget.pop_back();
    }
    mSourceCount = static_cast<uint32_t>(mSource.size());
    mTargetCount = static_cast<uint32_t>(mTarget.size());
}

// Cell(i, j) is the fewest edits that turn the first i source lines into the first j target lines,
// so the borders are pure deletions or insertions. For source "b" and target "x", "b", row 1
// becomes 1, 1, 1: the last cell takes the diagonal 1 at no cost because both lines are "b".
void EditDistanceMatrix::FillMatrix() {
    mMatrix.assign((size_t(mSourceCount) + 1) * (size_t(mTargetCount) + 1), 0);
    for (uint32_t i = 0; i <= mSourceCount; ++i) Cell(i, 0) = i;
    for (uint32_t j = 0; j <= mTargetCount; ++j) Cell(0, j) = j;
    for (uint32_t i = 1; i <= mSourceCount; ++i) {
        for (uint32_t j = 1; j <= mTargetCount; ++j) {
            uint32_t cost = sameLine(*mSource[i - 1], *mTarget[j - 1]) ? 0 : 1;
            uint32_t best = std::min(Cell(i - 1, j - 1) + cost, Cell(i, j - 1) + 1);
            Cell(i, j) = std::min(best, Cell(i - 1, j) + 1);
        }
    }
    mDistance = Cell(mSourceCount, mTargetCount);
}

void EditDistanceMatrix::WalkBack() {
    mOperations.clear();
    mX = mSourceCount;
    mY = mTargetCount;
    while (GetCurrent() != 0) {
        int64_t c = GetCurrent(), d = PeekLeftUp(), l = PeekLeft(), u = PeekUp();
        if (d <= l && d <= u) {
            if (d == c - 1) mOperations.push_back({MODIFY_OP, mX - 1, mY - 1, 0});
            GoLeftUp();
        } else if (l > u) {
            // Here mX is one past the deleted source line, unlike the zero-based index of a
            // modification, so DescribeOperation subtracts 1. mY is the target line before which
            // it stood.
            mOperations.push_back({DELETE_OP, mX, mY, 0});
            GoUp();
        } else {
            mOperations.push_back({INSERT_OP, mX, mY - 1, 0});
            GoLeft();
        }
    }
    std::reverse(mOperations.begin(), mOperations.end());
}

void EditDistanceMatrix::GroupOperations() {
    mDepth.clear();
    for (uint32_t j = 0; j < mTargetCount; ++j) {
        if (j == 0) {
            mDepth[0] = 0;
            continue;
        }
        int now = indentOf(mTarget[j]->GetText()), before = indentOf(mTarget[j - 1]->GetText());
        // Only the direction of a change counts, not its width: indents 0, 4, 8, 0 give depths 0,
        // 1, 2, 1.
        mDepth[int(j)] = mDepth[int(j) - 1] + (now > before ? 1 : (now < before ? -1 : 0));
    }
    mGroupStarts.clear();
    for (size_t k = 0; k < mOperations.size(); ++k) {
        // Deletions in a row share a target index and stay together, and insertions in a row
        // advance by one; a jump from 3 to 5 starts a new group.
        if (k == 0 || mOperations[k].op != mOperations[k - 1].op ||
            mOperations[k].targetIndex > mOperations[k - 1].targetIndex + 1)
            mGroupStarts.push_back(k);
    }
    mGroupStarts.push_back(mOperations.size());
    for (size_t g = 0; g + 1 < mGroupStarts.size(); ++g) {
        bool any = false;
        int least = 0;
        for (size_t k = mGroupStarts[g]; k < mGroupStarts[g + 1]; ++k) {
            // A deletion after the last target line has index mTargetCount and so no depth; it is
            // left out of the minimum and gets indentation 0.
            auto depth = mDepth.find(int(mOperations[k].targetIndex));
            if (depth == mDepth.end()) continue;
            least = any ? std::min(least, depth->second) : depth->second;
            any = true;
        }
        for (size_t k = mGroupStarts[g]; k < mGroupStarts[g + 1]; ++k) {
            auto depth = mDepth.find(int(mOperations[k].targetIndex));
            mOperations[k].indentation = depth == mDepth.end() ? 0 : depth->second - least;
        }
    }
}

std::string EditDistanceMatrix::DescribeOperation(const EditOperation& op) const {
    auto line = [&](uint32_t number, const char* tag, const std::string& text) {
        std::string out;
        if (mLineNumbers) out += StringUtils::formatString(0, "%-4u", number);
        out += StringUtils::formatString(0, "%-6s", tag);
        out += std::string(static_cast<size_t>(std::max(op.indentation, 0)), ' ');
        return out + trimBlanks(text) + "\n";
    };
    uint32_t targetNumber = op.targetIndex + mSkippedLeading + 1;
    switch (op.op) {
        case INSERT_OP: return line(targetNumber, "[INS]", mTarget[op.targetIndex]->GetText());
        case DELETE_OP: return line(targetNumber, "[DEL]", mSource[op.sourceIndex - 1]->GetText());
        case MODIFY_OP:
            // A modification renders two lines, the new text first, each numbered by its place in
            // its own text.
            return line(targetNumber, "[MOD]", mTarget[op.targetIndex]->GetText()) +
                   line(op.sourceIndex + mSkippedLeading + 1, "[ORG]",
                        mSource[op.sourceIndex]->GetText());
    }
    return std::string();
}

std::string EditDistanceMatrix::DescribeGroup(size_t first, size_t last) const {
    std::string text;
    for (size_t k = first; k < last; ++k) text += DescribeOperation(mOperations[k]);
    return text;
}

void EditDistanceMatrix::CreateDiffEvents(
    std::vector<std::pair<eEditOperation, std::string>>& events) {
    events.clear();
    RemoveCommonEnds();
    // Checked after the trimming, so only the differing middle counts, and before the matrix is
    // allocated. The factors are 64-bit because 70,000 by 70,000 lines would overflow 32 bits.
    if ((uint64_t(mSourceCount) + 1) * uint64_t(mTargetCount) >= kMaxCells)
        throw Exception("Diff too large: " + StringUtils::i2s(mSourceCount) + " by " +
                        StringUtils::i2s(mTargetCount) + " lines of " + mName);
    FillMatrix();
    WalkBack();
    GroupOperations();
    for (size_t g = 0; g + 1 < mGroupStarts.size(); ++g) {
        events.emplace_back(mOperations[mGroupStarts[g]].op,
                            "[" + mName + "]\n" + DescribeGroup(mGroupStarts[g], mGroupStarts[g + 1]));
    }
}

void EditDistanceMatrix::BuildDiffDesc(std::string& text) {
    text = "[" + mName + "]\n";
    // Uses the groups kept from the last CreateDiffEvents; without groups only the name line
    // remains. Adding 1 to g, not subtracting it from size(), avoids a wrap when mGroupStarts is
    // empty.
    for (size_t g = 0; g + 1 < mGroupStarts.size(); ++g) {
        if (g > 0) text += "---\n";
        text += DescribeGroup(mGroupStarts[g], mGroupStarts[g + 1]);
    }
}
