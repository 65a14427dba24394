#include "html/tokenizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zolmer::html {
namespace {

// A compact trace of the tokens: "<a href=x>", "</a>", "<br/>", "#text", "!comment".
std::vector<std::string> Trace(std::string_view in) {
  Tokenizer t(in);
  std::vector<std::string> out;
  while (auto tok = t.Next()) {
    switch (tok->type) {
      case Token::kText:
        out.push_back("#" + tok->data);
        break;
      case Token::kStartTag:
      case Token::kSelfClosingTag: {
        std::string s = "<" + tok->data;
        for (const auto& a : tok->attrs) s += " " + a.key + (a.value.empty() ? "" : "=" + a.value);
        out.push_back(s + (tok->type == Token::kSelfClosingTag ? "/>" : ">"));
        break;
      }
      case Token::kEndTag:
        out.push_back("</" + tok->data + ">");
        break;
      case Token::kComment:
        out.push_back("!" + tok->data);
        break;
      case Token::kDoctype:
        out.push_back("!DOCTYPE " + tok->data);
        break;
    }
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, TagsAttributesAndText) {
  EXPECT_EQ(Trace("<!DOCTYPE html><P Class=x ID='y' data-z=\"a b\" checked>Hi</P>"),
            (V{"!DOCTYPE html", "<p class=x id=y data-z=a b checked>", "#Hi", "</p>"}));
  EXPECT_EQ(Trace("a < b <3 </> <br/><img src=x/>"),
            (V{"#a < b <3 ", "# ", "<br/>", "<img src=x/>"}));
  EXPECT_EQ(Trace("x<!-- c -->y<!---->z<?php ?>w</ 3>"),
            (V{"#x", "! c ", "#y", "!", "#z", "!?php ?", "#w", "! 3"}));
  // The input ends inside a tag: the tag is dropped.
  EXPECT_EQ(Trace("ok<a href=\"x"), (V{"#ok"}));
}

// "</>" is dropped without a token; a document made of nothing else, as large as a mail's HTML
// part may be, is skipped in one call and does not exhaust the stack.
TEST(Tokenizer, LongRunOfDroppedEndTags) {
  std::string in;
  for (std::size_t i = 0; i < (1 << 20) / 3; ++i) in += "</>";
  EXPECT_EQ(Trace(in + "end"), (V{"#end"}));
  EXPECT_EQ(Trace(in), V{});
}

// A tag keeps its first kMaxAttributes attributes; the rest are read past (a quoted ">" in them
// does not end the tag) but not kept, so many tiny attributes cannot take many times their size.
TEST(Tokenizer, AttributesPastTheLimitAreDropped) {
  std::string in = "<p";
  for (std::size_t i = 0; i < kMaxAttributes + 500; ++i)
    in += " a" + std::to_string(i) + "='&lt;>'";
  in += ">after";
  Tokenizer t(in);
  auto tag = t.Next();
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->type, Token::kStartTag);
  ASSERT_EQ(tag->attrs.size(), kMaxAttributes);
  EXPECT_EQ(tag->attrs.front().key, "a0");
  EXPECT_EQ(tag->attrs.back().key, "a" + std::to_string(kMaxAttributes - 1));
  EXPECT_EQ(tag->attrs.back().value, "<>");
  auto text = t.Next();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->data, "after");
  EXPECT_FALSE(t.Next().has_value());
}

TEST(Tokenizer, RawTextAndRCDATA) {
  EXPECT_EQ(Trace("<script>if (a<b) x='</p>';</SCRIPT >after"),
            (V{"<script>", "#if (a<b) x='</p>';", "</script>", "#after"}));
  EXPECT_EQ(Trace("<title>a &amp; <b></title>"), (V{"<title>", "#a & <b>", "</title>"}));
  EXPECT_EQ(Trace("<style>&amp;</style>"), (V{"<style>", "#&amp;", "</style>"}));
  // A self-closing script has no content: what follows is markup again.
  EXPECT_EQ(Trace("<script src=x /><p>shown</p>"), (V{"<script src=x/>", "<p>", "#shown", "</p>"}));
}

TEST(DecodeReferences, Table) {
  struct Case {
    std::string in;
    bool attribute;
    std::string want;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&#39;", false, "<>&\"'"},
      {"&eacute;&#233;&#xE9;&#XE9", false, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"&#128;&#0;&#xD800;&#x110000;", false, "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&notit; &copy2026 &ampx", false,
       "\xC2\xACit; \xC2\xA9"
       "2026 &x"},
      {"&nosuch; & &#; &#x;", false, "&nosuch; & &#; &#x;"},
      {"?a=1&copy=2&copy;", true, "?a=1&copy=2\xC2\xA9"},
      {"?x&copyz", true, "?x&copyz"},
      {"&NotNestedGreaterGreater;", false, "\xE2\xAA\xA2\xCC\xB8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeReferences(c.in, c.attribute), c.want) << c.in;
}

}  // namespace
}  // namespace zolmer::html
