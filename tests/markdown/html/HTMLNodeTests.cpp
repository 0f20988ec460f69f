// The node operations against small fixture pages: navigation, names, attributes, text,
// serialisation (checked against xmllint where it applies) and the searches.

#include "markdown/HTMLParser.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

// The shape of the depiction pages the details screen reads: custom element names, class
// lists, links at several depths.
const char* const storePage =
    "<!DOCTYPE html><html><head><title>Tweak \xC2\xB7 Store</title></head><body>"
    "<panel id=\"main\">"
    "<block><p>First <b>bold</b> last</p></block>"
    "<img class=\"icon\" src=\"icon.png\">"
    "<img class=\"icon shot\" src=\"s1.png\">"
    "<a href=\"/one\">One</a>"
    "<div class=\"panel-body\"><a href=\"/two\">Two <span>x</span></a><div><a href=\"/three\">Three</a></div></div>"
    "</panel>"
    "<panel-body><ul class=\"screenshot-viewer\"><li>1</li></ul><a class=\"changes-more\" href=\"/changes\">More</a></panel-body>"
    "<!-- note -->"
    "</body></html>";

// Keeps the order of the nodes and writes "(none)" for a missing attribute, so entry i belongs to
// node i and a missing value differs from an empty one.
std::vector<std::string> attributeOf(const std::vector<HTMLNode>& nodes, const char* name)
{
    std::vector<std::string> values;
    for (const HTMLNode& node : nodes)
        values.push_back(node.getAttributeNamed(name).value_or("(none)"));
    return values;
}

// The same for names; a node without a name still takes its place in the list.
std::vector<std::string> namesOf(const std::vector<HTMLNode>& nodes)
{
    std::vector<std::string> names;
    for (const HTMLNode& node : nodes)
        names.push_back(node.tagName().value_or("(none)"));
    return names;
}

// What xmllint, libxml2's own command line tool, prints for the page read as HTML.
std::optional<std::string> xmllintOutput(const std::string& html)
{
    // The folder has to live until the command has finished, since xmllint reads the page from it.
    test::TemporaryFolder folder;
    const std::string path = folder.file("page.html");
    std::ofstream(path, std::ios::binary) << html;
    // Parser complaints go to /dev/null and would not be captured anyway; the pipe carries
    // standard output, which is the serialised page.
    const std::string command = "xmllint --html --nonet '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // This covers a failure to start the shell. A missing xmllint shows up later, as the shell's
    // exit status.
    if (pipe == nullptr)
        return std::nullopt;
    std::string output;
    char chunk[4096];
    size_t count;
    // fread may return less than a full chunk, so just the bytes received are appended. Output
    // longer than 4096 bytes arrives over several rounds.
    while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, count);
    // pclose waits for the command and returns its status. A missing program makes the shell exit
    // with a non-zero status, which callers see as no output to compare with.
    if (pclose(pipe) != 0)
        return std::nullopt;
    return output;
}

} // namespace

TEST(HTMLNode, NavigationFollowsTheTreeAndEndsWithNothing)
{
    // The first paragraph has four children of three kinds, text, element and comment, and one
    // sibling after it, so both ends of a sibling list can be tested.
    HTMLParser parser = HTMLParser::initWithString("<body><p>a<b>b</b>c<!--d--></p><p>e</p></body>");
    HTMLNode paragraph = *parser.body()->findChildTag("p");

    // Nodes that are not elements take part in navigation and answer with libxml2's names for
    // them, "text" and "comment".
    EXPECT_EQ(namesOf(paragraph.children()), (std::vector<std::string>{"text", "b", "text", "comment"}));
    EXPECT_EQ(paragraph.firstChild()->contents(), std::nullopt) << "a text node has no children";
    EXPECT_EQ(paragraph.firstChild()->allContents(), "a");
    EXPECT_EQ(paragraph.parent()->tagName(), "body");
    EXPECT_EQ(paragraph.nextSibling()->allContents(), "e");
    EXPECT_FALSE(paragraph.previousSibling());
    EXPECT_FALSE(paragraph.nextSibling()->nextSibling()) << "the last child has no next sibling";
    // Child 2 is the text "c"; stepping back from it lands on the element, not on the earlier
    // text.
    EXPECT_EQ(paragraph.children()[2].previousSibling()->tagName(), "b");
    EXPECT_FALSE(paragraph.findChildTag("b")->firstChild()->firstChild());
    EXPECT_FALSE(parser.doc()->parent());
    // The tree goes one level above the html element: the document itself is a node and has no
    // parent.
    EXPECT_EQ(parser.html()->parent()->node()->type, XML_HTML_DOCUMENT_NODE);
    EXPECT_TRUE(parser.body()->findChildTag("b")->children()[0].children().empty());
}

TEST(HTMLNode, NamesAndNodeTypes)
{
    // The fixture has at least one node for each row below. The text row finds the "a" inside the
    // link, the first text in document order.
    HTMLParser parser = HTMLParser::initWithString(
        "<body><a>a</a><code>c</code><span>s</span><p>p</p><ul><li>l</li></ul><image></image><ol></ol>"
        "<strong>s</strong><pre>p</pre><blockquote>q</blockquote><img src=x><div>d</div><!--c--></body>");
    struct Row {
        const char* tag;
        HTMLNodeType type;
    };
    // Types follow from the name alone. Elements without a type of their own, such as img and div,
    // share Unknown with comments, while image, a different name from img, has its own.
    const std::vector<Row> rows = {
        {"a", HTMLNodeType::Href},       {"code", HTMLNodeType::Code},     {"span", HTMLNodeType::Span},
        {"p", HTMLNodeType::P},          {"li", HTMLNodeType::Li},         {"ul", HTMLNodeType::Ul},
        {"image", HTMLNodeType::Image},  {"ol", HTMLNodeType::Ol},         {"strong", HTMLNodeType::Strong},
        {"pre", HTMLNodeType::Pre},      {"blockquote", HTMLNodeType::Blockquote},
        {"img", HTMLNodeType::Unknown},  {"div", HTMLNodeType::Unknown},   {"text", HTMLNodeType::Text},
        {"comment", HTMLNodeType::Unknown},
    };
    for (const Row& row : rows) {
        std::optional<HTMLNode> node = parser.body()->findChildTag(row.tag);
        ASSERT_TRUE(node) << row.tag;
        EXPECT_EQ(node->tagName(), row.tag) << row.tag;
        EXPECT_EQ(node->nodetype(), row.type) << row.tag;
        // The free function works on the bare libxml2 node and must agree with the method.
        EXPECT_EQ(nodeType(node->node()), row.type) << row.tag;
    }
    // The numeric values are pinned as well, so reordering the enumeration fails here even if the
    // names still match.
    EXPECT_EQ(static_cast<int>(HTMLNodeType::Image), 8);
    EXPECT_EQ(static_cast<int>(HTMLNodeType::Unknown), 2);
    EXPECT_EQ(parser.doc()->tagName(), std::nullopt) << "the document has no name";
    EXPECT_EQ(parser.doc()->nodetype(), HTMLNodeType::Unknown);
    EXPECT_EQ(nodeType(nullptr), HTMLNodeType::Unknown);
}

TEST(HTMLNode, AttributesAreReadByExactName)
{
    HTMLParser parser = HTMLParser::initWithString(
        "<p id=x CLASS=\"Big  one\" title=\"a &amp; b &lt;c&gt;\" alt=\"\" disabled data-x=\"caf\xC3\xA9\">t</p>");
    HTMLNode paragraph = *parser.body()->findChildTag("p");
    struct Row {
        const char* name;
        std::optional<std::string> value;
    };
    // An attribute that is present but empty reads as empty text, and a missing one as nothing.
    // One written without a value reads as its own name. "i" is just the start of "id" and finds
    // nothing.
    const std::vector<Row> rows = {
        {"id", "x"},
        {"class", "Big  one"}, // libxml2 lower-cases attribute names as it reads them
        {"CLASS", std::nullopt},
        {"title", "a & b <c>"},
        {"alt", ""},
        {"disabled", "disabled"},
        {"data-x", "caf\xC3\xA9"},
        {"missing", std::nullopt},
        {"i", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(paragraph.getAttributeNamed(row.name), row.value) << row.name;
        EXPECT_EQ(getAttributeNamed(paragraph.node(), row.name), row.value) << row.name;
    }
    // The two spaces survive: the class list is handed out as written, neither split nor
    // normalised.
    EXPECT_EQ(paragraph.className(), "Big  one");
    EXPECT_EQ(parser.body()->className(), std::nullopt);
    EXPECT_EQ(paragraph.firstChild()->getAttributeNamed("id"), std::nullopt) << "text nodes have no attributes";
}

TEST(HTMLNode, ContentsReadsTheFirstChildAllContentsEverything)
{
    // The paragraphs differ in what comes first: text, an element, nothing, or a comment. That
    // first child is what contents depends on.
    HTMLParser parser = HTMLParser::initWithString(
        "<body><p id=mixed>First <b>bold</b> &amp; last</p><p id=nested><i>in</i> out</p><p id=empty></p>"
        "<p id=comment><!--hidden-->shown</p></body>");
    struct Row {
        const char* id;
        std::optional<std::string> contents;
        std::string allContents;
    };
    // In "nested" the first child is the i element, whose text sits one level further down, so
    // contents finds nothing while allContents gives "in out". In "comment" it is the other way
    // round: contents returns the comment's text, which allContents leaves out.
    const std::vector<Row> rows = {
        {"mixed", "First ", "First bold & last"},
        {"nested", std::nullopt, "in out"},
        {"empty", std::nullopt, ""},
        {"comment", "hidden", "shown"},
    };
    for (const Row& row : rows) {
        std::optional<HTMLNode> node = parser.body()->findChildWithAttribute("id", row.id, false);
        ASSERT_TRUE(node) << row.id;
        EXPECT_EQ(node->contents(), row.contents) << row.id;
        EXPECT_EQ(node->allContents(), row.allContents) << row.id;
        EXPECT_EQ(allNodeContents(node->node()), row.allContents) << row.id;
    }
    // The pieces are joined without separators, so "last" of one paragraph runs into "in" of the
    // next, and the empty paragraph adds nothing.
    EXPECT_EQ(parser.doc()->allContents(), "First bold & lastin outshown");
}

TEST(HTMLNode, RawContentsSerialisesTheNodeWithItsOwnTag)
{
    // The list items are left unclosed, so the closing tags expected below come from the
    // serialiser and not from the input.
    HTMLParser parser = HTMLParser::initWithString(
        "<body><div class=\"d\">x<br>y<img src=\"s.png\"><p>caf\xC3\xA9 &lt;ok&gt; &amp;</p></div>"
        "<a href=\"changelog.php\" target=\"_new\">Changes</a><ul><li>1<li>2</ul></body>");
    struct Row {
        const char* tag;
        std::string html;
    };
    // Text is escaped again on the way out: the tree holds "<ok> &", and the output has &lt;ok&gt;
    // &amp;. The non-ASCII letter stays as UTF-8 bytes and does not become an entity.
    const std::vector<Row> rows = {
        {"p", "<p>caf\xC3\xA9 &lt;ok&gt; &amp;</p>"},
        {"a", "<a href=\"changelog.php\" target=\"_new\">Changes</a>"},
        {"br", "<br>"},
        {"li", "<li>1</li>\n"}, // libxml2 ends block-level list items with a line break
        {"text", "x"},
    };
    for (const Row& row : rows) {
        std::optional<HTMLNode> node = parser.body()->findChildTag(row.tag);
        ASSERT_TRUE(node) << row.tag;
        EXPECT_EQ(node->rawContents(), row.html) << row.tag;
        EXPECT_EQ(rawContentsOfNode(node->node()), row.html) << row.tag;
    }
    // On its own the p above ends without a line break, yet one stands between it and the closing
    // div tag here. The serialisation of a parent is therefore not the plain join of its
    // children's.
    EXPECT_EQ(parser.body()->findChildTag("div")->rawContents(),
              "<div class=\"d\">x<br>y<img src=\"s.png\"><p>caf\xC3\xA9 &lt;ok&gt; &amp;</p>\n</div>\n");
    EXPECT_EQ(rawContentsOfNode(nullptr), std::nullopt);

    HTMLParser emptyText = HTMLParser::initWithString("<p>x</p>");
    xmlNode* text = emptyText.body()->findChildTag("text")->node();
    // Emptying the text node through libxml2 gives a node that exists but serialises to zero
    // bytes, which is reported as nothing and not as empty text.
    xmlNodeSetContent(text, reinterpret_cast<const xmlChar*>(""));
    EXPECT_EQ(HTMLNode(text).rawContents(), std::nullopt) << "an empty serialisation is nothing";
}

TEST(HTMLNode, RawContentsAgreesWithXmllint)
{
    const std::vector<std::string> pages = {
        "<html><head><title>T &amp; U</title></head><body><div class=\"a b\">x<br>y<img src=\"s.png\">"
        "<p>summer &lt;ok&gt;</p></div><ul><li>1<li>2</ul><table><tr><td>Suggested Price<td>$1</table>"
        "</body></html>",
        "<!DOCTYPE html><html><body><fieldset id=description><div>text<div>nested</div><br>\n\n\n<br></div>"
        "<label>What's New</label></fieldset><panel><block><p>Desc</p></block></panel></body></html>",
        "<p>bare <a href=\"x?a=1&amp;b=2\">link</a><!-- c --><script>if (a < b) x();</script>",
    };
    // The pages cover an unclosed list and table, unknown element names and a script, whose "<"
    // must stay unescaped.
    for (const std::string& page : pages) {
        std::optional<std::string> expected = xmllintOutput(page);
        // The skip ends the whole test, not just this page, because without the tool there is
        // nothing to compare with.
        if (!expected)
            GTEST_SKIP() << "xmllint (Debian package libxml2-utils) is not installed";
        HTMLParser parser = HTMLParser::initWithData(page);
        // The whole document must match byte for byte, including the document type line and the
        // line breaks that xmllint writes.
        EXPECT_EQ(parser.doc()->rawContents(), *expected) << page;
        // Every element is serialised as xmllint prints it within the page.
        for (const char* tag : {"p", "div", "a", "ul", "table", "fieldset", "panel", "label", "script"}) {
            // An element's own serialisation must occur somewhere in the page output. An element
            // that serialised to nothing would become "(nothing)", which is not in the output, and
            // so fail too.
            for (const HTMLNode& element : parser.doc()->findChildTags(tag)) {
                const std::string html = element.rawContents().value_or("(nothing)");
                EXPECT_NE(expected->find(html), std::string::npos) << html << " in " << *expected;
            }
        }
    }
}

TEST(HTMLNode, FindChildTagsSearchesAllDescendantsInDocumentOrder)
{
    HTMLParser parser = HTMLParser::initWithData(storePage);
    HTMLNode body = *parser.body();

    // The links sit at different depths and under different parents; the order is that of the
    // markup, not level by level.
    EXPECT_EQ(attributeOf(body.findChildTags("a"), "href"),
              (std::vector<std::string>{"/one", "/two", "/three", "/changes"}));
    EXPECT_EQ(body.findChildTag("a")->getAttributeNamed("href"), "/one");

    struct Row {
        const char* tag;
        size_t count;
    };
    // Names match as a whole and by case: "panel" does not count panel-body, and "pan" and "A"
    // find nothing. The nine texts are "First ", "bold", " last", "One", "Two ", "x", "Three", "1"
    // and "More".
    const std::vector<Row> rows = {
        {"panel", 1}, {"block", 1}, {"panel-body", 1}, {"img", 2}, {"div", 2},
        {"A", 0},     {"pan", 0},   {"", 0},           {"comment", 1}, {"text", 9},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(body.findChildTags(row.tag).size(), row.count) << row.tag;
        // The single search must agree with the list: it finds a node exactly when the count is
        // above zero.
        EXPECT_EQ(body.findChildTag(row.tag).has_value(), row.count > 0) << row.tag;
    }

    // The node itself is never part of its own search.
    HTMLNode outerDiv = *body.findChildTag("div");
    // The outer division contains one more, and that one is the whole result.
    EXPECT_EQ(outerDiv.findChildTags("div").size(), 1u);
    EXPECT_EQ(attributeOf(outerDiv.findChildTags("a"), "href"), (std::vector<std::string>{"/two", "/three"}));
    EXPECT_TRUE(body.findChildTag("li")->findChildTags("li").empty());

    // The document type declaration is named "html" too, but it is not an element of the page.
    EXPECT_EQ(parser.doc()->findChildTags("html").size(), 1u);
    // A node of element type is checked for explicitly, since comparing names alone could return
    // the declaration, which comes first in the document.
    EXPECT_EQ(parser.doc()->findChildTag("html")->node()->type, XML_ELEMENT_NODE);
    EXPECT_EQ(parser.head()->findChildTag("title")->allContents(), "Tweak \xC2\xB7 Store");
}

TEST(HTMLNode, ClassAndAttributeSearchesCompareExactlyOrBySubstring)
{
    HTMLParser parser = HTMLParser::initWithString(storePage);
    HTMLNode body = *parser.body();
    struct Row {
        const char* name;
        const char* attribute;
        const char* value;
        bool partial;
        std::vector<std::string> sources;
    };
    // The last field lists the src values expected, in document order. Without partial the whole
    // attribute value must be equal, so "icon" misses "icon shot"; with it any substring will do.
    // Case counts either way, and partial never loosens the attribute name.
    const std::vector<Row> rows = {
        {"exact class", "class", "icon", false, {"icon.png"}},
        {"partial class", "class", "icon", true, {"icon.png", "s1.png"}},
        {"whole class list", "class", "icon shot", false, {"s1.png"}},
        {"case differs", "class", "Icon", true, {}},
        {"other attribute", "src", "s1", true, {"s1.png"}},
        {"exact value needs all of it", "src", "s1", false, {}},
        {"attribute name is exact", "sr", "s1.png", false, {}},
    };
    for (const Row& row : rows) {
        std::vector<HTMLNode> found = body.findChildrenWithAttribute(row.attribute, row.value, row.partial);
        std::vector<std::string> sources = attributeOf(found, "src");
        EXPECT_EQ(sources, row.sources) << row.name;
        // The first match must be the front of the full list, and nothing when that list is empty.
        std::optional<HTMLNode> first = body.findChildWithAttribute(row.attribute, row.value, row.partial);
        EXPECT_EQ(first.has_value(), !row.sources.empty()) << row.name;
        if (first) {
            EXPECT_EQ(first->getAttributeNamed("src"), row.sources.front()) << row.name;
        }
    }

    // The class searches compare the entire attribute, not single classes in the list: "shot"
    // finds nothing even though one image carries it beside "icon".
    EXPECT_EQ(attributeOf(body.findChildrenOfClass("icon"), "src"), (std::vector<std::string>{"icon.png"}));
    EXPECT_EQ(body.findChildOfClass("icon shot")->getAttributeNamed("src"), "s1.png");
    EXPECT_FALSE(body.findChildOfClass("shot"));
    EXPECT_EQ(body.findChildOfClass("panel-body")->tagName(), "div") << "classes are searched, not names";
    // The five are "icon", "icon shot", "panel-body", "screenshot-viewer" and "changes-more".
    // Elements without a class attribute are not counted, even for the empty text.
    EXPECT_EQ(body.findChildrenWithAttribute("class", "", true).size(), 5u) << "every class contains the empty text";
}

TEST(HTMLNode, AttributeWithSeveralValueNodes)
{
    // libxml2 holds an attribute value as a list of nodes; a value edited through its API can
    // have several. The last one is the value read; a search counts the element once.
    HTMLParser parser = HTMLParser::initWithString("<p class=\"x\">x</p><p class=\"zzz\">y</p>");
    HTMLNode paragraph = *parser.body()->findChildTag("p");
    // Class is the one attribute of this paragraph, so the head of the property list is the
    // attribute to edit.
    xmlAttr* property = paragraph.node()->properties;
    // The old value nodes are freed before the list is replaced; afterwards nothing would point to
    // them any more.
    xmlFreeNodeList(property->children);
    xmlNode* first = xmlNewDocText(parser.document(), BAD_CAST "first");
    xmlNode* last = xmlNewDocText(parser.document(), BAD_CAST "last");
    // The nodes are linked by hand, so both directions, both parents and the attribute's first and
    // last pointers must agree. libxml2 follows these links when it walks or frees the tree, and
    // the document owns the nodes from here on.
    first->next = last;
    last->prev = first;
    first->parent = last->parent = reinterpret_cast<xmlNode*>(property);
    property->children = first;
    property->last = last;

    EXPECT_EQ(paragraph.className(), "last");
    // A search looks at every value node, so "first" matches although className reports "last".
    EXPECT_EQ(parser.body()->findChildrenOfClass("first").size(), 1u);
    EXPECT_EQ(parser.body()->findChildrenOfClass("last").size(), 1u);
    // Both "first" and "last" contain a "t", yet the element appears once.
    EXPECT_EQ(parser.body()->findChildrenWithAttribute("class", "t", true).size(), 1u);
}

TEST(HTMLNode, SetAttributeNamedReplacesOnlyAnExistingValue)
{
    HTMLParser parser = HTMLParser::initWithString("<a id=link href=\"/old\">x</a>");
    HTMLNode link = *parser.body()->findChildTag("a");

    // The value is stored without being read as markup: "&b=" is not taken for an entity and "<2>"
    // is not a tag. Escaping happens when the node is serialised.
    setAttributeNamed(link.node(), "href", "/new?a=1&b=<2>");
    EXPECT_EQ(link.getAttributeNamed("href"), "/new?a=1&b=<2>") << "the value is taken literally";
    EXPECT_EQ(link.rawContents(), "<a id=\"link\" href=\"/new?a=1&amp;b=&lt;2&gt;\">x</a>");

    // The link has no title, and none is created; the call leaves the element as it was.
    setAttributeNamed(link.node(), "title", "added?");
    EXPECT_EQ(link.getAttributeNamed("title"), std::nullopt);
    // Names are compared by case here too. Since libxml2 stored the name in lower case, "HREF"
    // matches nothing and the earlier value stays.
    setAttributeNamed(link.node(), "HREF", "/case");
    EXPECT_EQ(link.getAttributeNamed("href"), "/new?a=1&b=<2>");

    setAttributeNamed(link.node(), "id", "renamed");
    EXPECT_EQ(parser.body()->findChildWithAttribute("id", "renamed", false)->tagName(), "a");

    // A text node, the document and null have no attributes to replace. The calls must return
    // without touching the tree.
    setAttributeNamed(link.firstChild()->node(), "href", "/text");
    setAttributeNamed(parser.doc()->node(), "href", "/doc");
    setAttributeNamed(nullptr, "href", "/none");
    EXPECT_EQ(link.allContents(), "x");
}

TEST(HTMLNode, AppendChildContentsCoversFollowingSiblingsAndTheirDescendants)
{
    HTMLParser parser = HTMLParser::initWithString(
        "<div><p>First <b>bold <i>deep</i></b> last<!--c--></p><p>after</p></div><p>outside</p>");
    HTMLNode paragraph = *parser.body()->findChildTag("p");
    struct Row {
        const char* name;
        xmlNode* start;
        std::string expected;
    };
    // The walk takes the start node, its descendants and the siblings after it, but does not
    // climb: from the first paragraph it reaches "after" and stops before "outside", which follows
    // the enclosing div. Comment text is included, hence the "c", unlike in allContents.
    const std::vector<Row> rows = {
        {"first child", paragraph.firstChild()->node(), "First bold deep lastc"},
        {"element in the middle", paragraph.findChildTag("b")->node(), "bold deep lastc"},
        {"paragraph and its sibling", paragraph.node(), "First bold deep lastcafter"},
        {"last node", paragraph.findChildTag("comment")->node(), "c"},
        {"nothing", nullptr, ""},
    };
    for (const Row& row : rows) {
        // The text already in the string must survive, which shows that the call appends and does
        // not overwrite. A null start leaves the string as it was.
        std::string text = "> ";
        paragraph.appendChildContentsToString(text, row.start);
        EXPECT_EQ(text, "> " + row.expected) << row.name;
    }
}

TEST(HTMLNode, NodesOfEveryKindAnswerSafely)
{
    HTMLParser parser = HTMLParser::initWithString("<!DOCTYPE html><p>x</p>");
    // The declaration is the first child of the document, ahead of the html element.
    HTMLNode declaration = parser.doc()->children().front();
    ASSERT_EQ(declaration.node()->type, XML_DTD_NODE);
    // It reports the name of the root element it declares, which is why a search by name has to
    // look at the node type as well.
    EXPECT_EQ(declaration.tagName(), "html");
    EXPECT_EQ(declaration.contents(), std::nullopt);
    EXPECT_EQ(declaration.getAttributeNamed("html"), std::nullopt);
    EXPECT_EQ(declaration.allContents(), "");
    declaration.rawContents(); // libxml2 writes a declaration only as part of its document
    EXPECT_TRUE(declaration.findChildTags("html").empty());
    // The document's first child is the declaration, not text, so contents has nothing to return.
    EXPECT_EQ(parser.doc()->contents(), std::nullopt);
    EXPECT_EQ(parser.doc()->getAttributeNamed("html"), std::nullopt);

    // A node object may wrap no node at all. Each operation below then gives its empty answer
    // without following the pointer.
    HTMLNode null(nullptr);
    EXPECT_FALSE(null.parent());
    EXPECT_FALSE(null.nextSibling());
    EXPECT_FALSE(null.previousSibling());
    EXPECT_FALSE(null.firstChild());
    EXPECT_TRUE(null.children().empty());
    EXPECT_FALSE(null.tagName());
    EXPECT_FALSE(null.getAttributeNamed("a"));
    EXPECT_FALSE(null.className());
    EXPECT_FALSE(null.contents());
    // allContents returns a plain string and has no way to say nothing, so its empty answer is
    // empty text.
    EXPECT_EQ(null.allContents(), "");
    EXPECT_FALSE(null.rawContents());
    EXPECT_EQ(null.nodetype(), HTMLNodeType::Unknown);
    EXPECT_TRUE(null.findChildTags("a").empty());
    EXPECT_FALSE(null.findChildTag("a"));
    EXPECT_TRUE(null.findChildrenOfClass("a").empty());
    EXPECT_FALSE(null.findChildOfClass("a"));
}
