/*
 * Runs ValidateSVG over a table of small documents and drives xmlReader directly for one error.
 * Each row holds a document and either a null pointer, meaning it must pass, or the text its
 * refusal must begin with; one parameterised body handles both outcomes. Two plain tests cover
 * what a row cannot express: a document built in a loop, and the reader's own message, which lacks
 * the prefix that the table's messages carry.
 */
#include <gtest/gtest.h>

#include "logos/internal.h"
#include "logos/xml_reader.h"

namespace orvesta::logos {
namespace {

struct SVGCase {
  const char* name;
  std::string doc;
  const char* want;  // nullptr: accepted; else the start of the refusal
};

// gtest builds the test's name from this, so it must be unique in the table and hold only letters,
// digits and underscores.
std::string PrintName(const testing::TestParamInfo<SVGCase>& i) { return i.param.name; }

class SVGCheck : public testing::TestWithParam<SVGCase> {};

TEST_P(SVGCheck, AcceptsOrRefuses) {
  const SVGCase& c = GetParam();
  Error e = ValidateSVG(c.doc);
  if (c.want == nullptr) {
    EXPECT_FALSE(e) << e.Message();
  } else {
    // ASSERT ends the test here if the document was accepted, so the next line never asks an unset
    // error for its message.
    ASSERT_TRUE(e);
    // A row can stop before the part that varies: "logos: svg: XML syntax error" also matches a
    // message that goes on with a line number and a detail.
    EXPECT_TRUE(e.Message().starts_with(c.want)) << e.Message();
  }
}

const std::string kPath = R"(<path d="M0 0h10v10z" fill="#c00"/>)";

// Some rows pin down where a rule applies. @import and javascript: pass as title text, yet @import
// is refused in a style and javascript: in an attribute. JavascriptByReference shows that values
// are checked after decoding, since &#x6A; is the letter j. Script and ONCLICK show that case does
// not matter and that the message quotes the name as written; s:script shows that a prefix does
// not hide a name. EntityBomb is refused at its DOCTYPE, before the &lol2; that follows is
// reached.
INSTANTIATE_TEST_SUITE_P(
    Documents, SVGCheck,
    testing::Values(
        SVGCase{"Minimal", R"(<svg xmlns="http://www.w3.org/2000/svg">)" + kPath + "</svg>", nullptr},
        SVGCase{"DeclarationAndComments",
                "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- logo -->\n<svg version=\"1.2\" "
                "baseProfile=\"tiny-ps\"><title>Brand &amp; Co</title><!-- x -->" + kPath + "</svg>\n",
                nullptr},
        SVGCase{"CapitalRoot", "<SVG>" + kPath + "</SVG>", nullptr},
        SVGCase{"FragmentHrefAndUrl",
                R"x(<svg xmlns:xlink="http://www.w3.org/1999/xlink"><defs><linearGradient id="g"/></defs>)x"
                R"x(<rect fill="url(#g)" style="fill: url( &quot;#g&quot;)" xlink:href=" #g"/></svg>)x",
                nullptr},
        SVGCase{"ImageSetFragment", R"x(<svg><rect style="background: image-set('#a')"/></svg>)x", nullptr},
        SVGCase{"ImportInTitleText", "<svg><title>@import url(x.css) javascript:</title></svg>", nullptr},
        SVGCase{"CDATAStyleFragment", "<svg><style><![CDATA[ .a { fill: url(#g) } ]]></style></svg>", nullptr},
        SVGCase{"SecondRoot", "<svg></svg><svg></svg>", "logos: svg: root element must be a single <svg>"},
        SVGCase{"RootNotSvg", "<html></html>", "logos: svg: root element must be a single <svg>"},
        SVGCase{"Empty", "", "logos: svg: no svg root"},
        SVGCase{"OnlyDeclaration", "<?xml version=\"1.0\"?>  ", "logos: svg: no svg root"},
        SVGCase{"Script", "<svg><Script>alert(1)</Script></svg>", "logos: svg: element <Script> is not allowed"},
        SVGCase{"PrefixedScript", "<svg xmlns:s='x'><s:script/></svg>", "logos: svg: element <script> is not allowed"},
        SVGCase{"AnimateTransform", "<svg><g><animateTransform/></g></svg>",
                "logos: svg: element <animateTransform> is not allowed"},
        SVGCase{"ForeignObject", "<svg><foreignObject/></svg>", "logos: svg: element <foreignObject> is not allowed"},
        SVGCase{"Use", "<svg><use href='#a'/></svg>", "logos: svg: element <use> is not allowed"},
        SVGCase{"Set", "<svg><set/></svg>", "logos: svg: element <set> is not allowed"},
        SVGCase{"OnLoad", "<svg onload=\"alert(1)\"></svg>", "logos: svg: attribute onload is not allowed"},
        SVGCase{"OnClickCaps", "<svg><g ONCLICK='x'/></svg>", "logos: svg: attribute ONCLICK is not allowed"},
        SVGCase{"FileHref", "<svg><linearGradient xlink:href='other.svg#g'/></svg>",
                "logos: svg: href must reference a fragment"},
        SVGCase{"DataUrlInStyle", "<svg><rect style='fill:url(data:image/png;base64,AAAA)'/></svg>",
                "logos: svg: url() must reference a fragment"},
        SVGCase{"EmptyUrl", "<svg><rect fill='url()'/></svg>", "logos: svg: url() must reference a fragment"},
        SVGCase{"HttpsUrl", "<svg><rect fill='url(https://x.example/a)'/></svg>",
                "logos: svg: url() must reference a fragment"},
        SVGCase{"SrcFunc", "<svg><style>@font-palette-values --x { src( x) }</style></svg>",
                "logos: svg: src() must reference a fragment"},
        SVGCase{"ImportInStyle", "<svg><style>@import 'x.css';</style></svg>",
                "logos: svg: script, import or font-face reference is not allowed"},
        SVGCase{"FontFace", "<svg><style>@FONT-FACE { }</style></svg>",
                "logos: svg: script, import or font-face reference is not allowed"},
        SVGCase{"JavascriptByReference", "<svg><a2 x='&#x6A;avascript:alert(1)'/></svg>",
                "logos: svg: script, import or font-face reference is not allowed"},
        SVGCase{"Backslash", "<svg><rect style='fill:u\\72l(x)'/></svg>", "logos: svg: backslash escapes are not allowed"},
        SVGCase{"Doctype", "<!DOCTYPE svg><svg></svg>", "logos: svg: DOCTYPE/ENTITY declarations are not allowed"},
        SVGCase{"EntityBomb",
                "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
                "\"&lol;&lol;&lol;&lol;\">]><svg>&lol2;</svg>",
                "logos: svg: DOCTYPE/ENTITY declarations are not allowed"},
        SVGCase{"UndeclaredEntity", "<svg>&lol;</svg>", "logos: svg: XML syntax error"},
        SVGCase{"StylesheetPI", "<?xml-stylesheet href='x.css'?><svg></svg>",
                "logos: svg: processing instruction \"xml-stylesheet\" is not allowed"},
        SVGCase{"CutOff", "<svg><g><path d='M0 0'/>", "logos: svg: XML syntax error on line 1: unexpected EOF"},
        SVGCase{"Mismatched", "<svg><g></svg>", "logos: svg: XML syntax error"},
        SVGCase{"UnquotedAttr", "<svg width=10></svg>", "logos: svg: XML syntax error"},
        SVGCase{"DuplicateAttr", "<svg a='1' a='2'></svg>", "logos: svg: XML syntax error"},
        SVGCase{"InvalidUTF8", "<svg><title>\xff</title></svg>", "logos: svg: XML syntax error"},
        SVGCase{"TextOutsideRoot", "junk<svg></svg>", "logos: svg: XML syntax error"},
        SVGCase{"Latin1Declared", "<?xml version='1.0' encoding='ISO-8859-1'?><svg/>", "logos: svg: XML syntax error"},
        SVGCase{"LateXMLDeclaration", "<svg><?xml version='1.0'?></svg>", "logos: svg: XML syntax error"},
        SVGCase{"DoubleDashComment", "<svg><!-- a -- b --></svg>", "logos: svg: XML syntax error"}),
    PrintName);

// Opens 5001 elements and closes none. The depth limit has to stop the reader before the input
// runs out, or the error would be "unexpected EOF" instead. The reader keeps open elements on its
// own stack, so depth costs it no nested calls.
TEST(SVGCheck, DeepNestingIsRefusedWithoutRecursion) {
  std::string doc = "<svg>";
  for (int i = 0; i < 5000; ++i) doc += "<g>";
  Error e = ValidateSVG(doc);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("nested too deeply"), std::string::npos) << e.Message();
}

TEST(SVGCheck, ReaderReportsLineOfError) {
  xmlReader rd("<svg>\n\n<g></h></svg>");
  Result<xmlToken> t;
  // Stops at the End token as well, so a reader that accepted the document would fail the
  // assertion below rather than loop on.
  do {
    t = rd.Next();
  } while (t && t->kind != xmlToken::End);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "XML syntax error on line 3: element <g> closed by </h>");
}

}  // namespace
}  // namespace orvesta::logos
