// What the text widgets draw of a text from outside: direction overrides and invisible characters
// written out, in plain text and in rich text alike, with the rich text's links and emphasis kept;
// what a person types into an editor stays as typed.

#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// A window already on screen with one root view controller for a test to put its widgets in. It
// has to outlive the views' use in the test, because add() hangs them into the root's view.
struct Screen {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    Screen()
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // Returns the same pointer it was given, in its own type, so a caller can go on with setText()
    // or setEditable() without a cast. The frame is fixed and the same for each view.
    template<typename T> std::shared_ptr<T> add(std::shared_ptr<T> view)
    {
        view->setFrame({ 10, 100, 600, 200 });
        root->view()->addSubview(view);
        return view;
    }
};

// The plain text the widget's own Qt label or editor draws.
std::string drawnText(View& view)
{
    // The search goes through the children of the view's widget, so it finds the text widget
    // however deep it is nested. A label wins over an editor if both are there.
    if (auto* label = view.widget()->findChild<QLabel*>()) {
        // With any other format the label's string is taken as what it draws. With rich text
        // text() returns the markup, which has to go through a document first: "<b>a</b><br>b"
        // becomes "a", a newline and "b".
        if (label->textFormat() != Qt::RichText)
            return label->text().toStdString();
        QTextDocument document;
        document.setHtml(label->text());
        return document.toPlainText().toStdString();
    }
    if (auto* editor = view.widget()->findChild<QTextEdit*>())
        return editor->toPlainText().toStdString();
    // A value that equals no expected text, so a view without a text widget fails its comparison
    // with a readable message instead of a null dereference.
    return "<no text widget>";
}

} // namespace

TEST(ShownText, LabelsAndTextViewsWriteOutWhatWouldReorderOrHideText)
{
    Screen screen;
    // The view is built by a function, not stored, so that each one is made only when its turn in
    // the loop comes.
    struct Row {
        const char* name;
        std::function<std::shared_ptr<View>()> make;
        std::string drawn;
    };
    const std::vector<Row> rows {
        { "a single-line label", [&] {
             auto label = screen.add(std::make_shared<Label>());
             label->setText("Hostile \u202Ekcart");
             return label;
         },
            "Hostile <U+202E>kcart" },
        { "a label of several lines, with a web service's line ends", [&] {
             auto label = screen.add(std::make_shared<Label>());
             label->setNumberOfLines(0);
             // Three rules in one string: CR LF comes out as a single newline, the isolates U+2066
             // and U+2069 and the joiner U+2060 are written out, and the zero width space U+200B
             // is left as it is.
             label->setText("Line \u2066one\u2069\r\nLine\u200B two\u2060");
             return label;
         },
            "Line <U+2066>one<U+2069>\nLine\u200B two<U+2060>" },
        { "a rich text label, the override written as a character reference", [&] {
             auto label = screen.add(std::make_shared<Label>());
             label->setNumberOfLines(0);
             // The markup holds no U+202E itself, only a reference that turns into one when the
             // HTML is parsed. A replacement that looked at the raw string alone would miss it.
             // The paragraph end and the <br> each give one newline in the expected text.
             label->setAttributedTextFromHTML("<p><b>Bold &#x202E;txt.exe</b></p><p>Second<br>line\u200F</p>");
             return label;
         },
            "Bold <U+202E>txt.exe\nSecond\nline<U+200F>" },
        { "a text view that only shows", [&] {
             auto view = screen.add(std::make_shared<TextView>());
             // Turning editing off is what makes this text shown rather than typed; the last row
             // sets a text view's text without this call and expects it back untouched.
             view->setEditable(false);
             view->setText("Shown \u202Ekcart");
             return view;
         },
            "Shown <U+202E>kcart" },
        { "a text view showing rich text", [&] {
             auto view = screen.add(std::make_shared<TextView>());
             view->setEditable(false);
             view->setAttributedTextFromHTML("<i>Rich \u202Ekcart</i>");
             return view;
         },
            "Rich <U+202E>kcart" },
        { "right-to-left text stays as it is", [&] {
             auto label = screen.add(std::make_shared<Label>());
             // Arabic and Hebrew letters carry their direction themselves. The string has no
             // control character, so nothing in it may be written out.
             label->setText("\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD");
             return label;
         },
            "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD" },
        { "what a person types stays as typed", [&] {
             auto view = screen.add(std::make_shared<TextView>());
             // The same mark U+200F is written out in the rich text label above. Here it must come
             // back raw, since a changed character would alter what the person entered.
             view->setText("typed \u200Fhere");
             return view;
         },
            "typed \u200Fhere" },
    };
    for (const auto& row : rows) {
        auto view = row.make();
        // A failed row is reported by its name and the loop goes on, so one run shows every row
        // that differs.
        EXPECT_EQ(drawnText(*view), row.drawn) << row.name;
        view->removeFromSuperview();
    }
}

TEST(ShownText, RichTextKeepsItsLinksAndEmphasisAroundWhatIsWrittenOut)
{
    Screen screen;
    auto label = screen.add(std::make_shared<Label>());
    label->setNumberOfLines(0);
    // The handler does nothing, as the test reads links() and never taps the link.
    label->setLinkActivatedHandler([](const std::string&) { });
    // One character to write out lies inside the link and one in the middle of the bold word, so
    // the replacement happens within formatted text and not beside it.
    label->setAttributedTextFromHTML("Read <a href=\"https://example.com/\">the \u202Eedoc</a> and <b>bo\uFEFFld</b>.");
    EXPECT_EQ(label->text(), "Read the <U+202E>edoc and bo<U+FEFF>ld.");
    EXPECT_EQ(label->links(), (std::vector<std::string> { "https://example.com/" }));
    auto* drawn = label->widget()->findChild<QLabel*>();
    ASSERT_TRUE(drawn);
    QTextDocument document;
    // Parses the drawn markup again and looks at the resulting formats, so the test does not
    // depend on how the tags are spelled.
    document.setHtml(drawn->text());
    bool linkWritten = false, boldWritten = false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            // A fragment is a run of text with one character format. Both flags start false and
            // stay so if the written-out text is absent, split between formats or has lost its
            // own.
            const QString text = fragment.fragment().text();
            const QTextCharFormat format = fragment.fragment().charFormat();
            // The parsed text can contain the angle brackets only if the markup had them escaped;
            // left bare, the parser would take <U+202E> for a tag and drop it.
            if (text.contains("<U+202E>"))
                linkWritten = format.anchorHref() == "https://example.com/";
            if (text.contains("<U+FEFF>"))
                boldWritten = format.fontWeight() >= QFont::Bold;
        }
    EXPECT_TRUE(linkWritten) << drawn->text().toStdString();
    EXPECT_TRUE(boldWritten) << drawn->text().toStdString();
}
