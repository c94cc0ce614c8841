// Test helper: just enough of a VT terminal to check what the console layer
// writes: cursor moves, erase in display, erase characters, UTF-8 text with
// automatic wrap, and scrolling at the last row (counted). Colours and other
// sequences are read and ignored.
#pragma once

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "kel/core/console/console.h"

namespace kel::testing {

class xTVtScreen {
 public:
  xTVtScreen(int cols, int rows)
      : cols_(cols), rows_(rows), cells_(rows, std::vector<std::string>(cols, " ")) {}

  void Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t j = i + 2;
        std::string params;
        while (j < bytes.size() && (isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';' ||
                                    bytes[j] == '?'))
          params += bytes[j++];
        if (j < bytes.size()) Csi(params, bytes[j]);
        i = j;
      } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
        i = bytes.find('\x07', i);
        if (i == std::string::npos) return;
      } else if (c == '\n') {
        Newline();
      } else if (c == '\r') {
        x_ = 0;
        pending_ = false;
      } else if (c == '\t') {
        x_ = std::min(cols_ - 1, (x_ / 8 + 1) * 8);
      } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
        last_ += c;  // the rest of a UTF-8 character, in the cell of its first byte
        if (last_y_ >= 0) cells_[last_y_][last_x_] = last_;
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        Put(c);
      }
    }
  }

  std::string Row(int y) const {
    std::string row;
    for (const std::string& cell : cells_[y]) row += cell;
    return row;
  }
  // The row without its trailing blanks.
  std::string Text(int y) const {
    std::string row = Row(y);
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
  }
  console::sTCoord Cursor() const { return {x_, y_}; }
  long Scrolled() const { return scrolled_; }
  int Rows() const { return rows_; }

 private:
  void Newline() {
    x_ = 0;
    pending_ = false;
    if (y_ + 1 < rows_) {
      ++y_;
    } else {
      cells_.erase(cells_.begin());
      cells_.push_back(std::vector<std::string>(cols_, " "));
      ++scrolled_;
      --last_y_;
    }
  }
  void Put(char c) {
    if (pending_) Newline();
    last_ = std::string(1, c);
    last_x_ = x_;
    last_y_ = y_;
    cells_[y_][x_] = last_;
    if (x_ + 1 >= cols_)
      pending_ = true;
    else
      ++x_;
  }
  void Csi(const std::string& params, char final) {
    std::vector<int> n;
    std::stringstream ss(params);
    std::string part;
    while (std::getline(ss, part, ';')) n.push_back(part.empty() || part[0] == '?' ? 0 : std::stoi(part));
    pending_ = false;
    if (final == 'H') {
      y_ = n.size() > 0 ? n[0] - 1 : 0;
      x_ = n.size() > 1 ? n[1] - 1 : 0;
    } else if (final == 'J') {
      int mode = n.empty() ? 0 : n[0];
      for (int y = mode == 2 ? 0 : y_; y < rows_; ++y)
        for (int x = (mode != 2 && y == y_) ? x_ : 0; x < cols_; ++x) cells_[y][x] = " ";
    } else if (final == 'X') {
      for (int x = x_; x < std::min(cols_, x_ + n.at(0)); ++x) cells_[y_][x] = " ";
    }
  }

  int cols_, rows_;
  std::vector<std::vector<std::string>> cells_;
  int x_ = 0, y_ = 0;
  bool pending_ = false;
  long scrolled_ = 0;
  std::string last_;
  int last_x_ = 0, last_y_ = -1;
};

}  // namespace kel::testing
