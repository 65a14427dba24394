/*
 * Guesses a media type from at most the first 512 bytes, and the first test that matches decides.
 * Markup is looked for after leading whitespace, while binary signatures must start at byte 0.
 * What is left counts as text only if it has no unusual control bytes and is valid UTF-8.
 */
#include "http/sniff.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace zolmer::http {
namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string DetectContentType(std::string_view head) {
  head = head.substr(0, 512);
  std::string_view text = head;
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' ||
                           text[0] == '\n' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<TITLE",
                               "<DIV", "<P", "<H1", "<TABLE", "<!--"}) {
    // The byte after the tag must be a space or '>', so "<P" accepts "<p>" but not "<pre>".
    if (StartsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  for (unsigned char c : head) {
    // Escape (0x1b) is let through so that text with terminal sequences stays text.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  // A cut in the middle of a character at the end is still text.
  std::string_view whole = head;
  // A UTF-8 character has at most four bytes, so a cut leaves at most three to drop: "a\xe2\x82"
  // becomes "a" after two rounds.
  for (int i = 0; i < 3 && !whole.empty() && !base::ValidUTF8(whole); ++i) whole.remove_suffix(1);
  if (!base::ValidUTF8(whole)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace zolmer::http
