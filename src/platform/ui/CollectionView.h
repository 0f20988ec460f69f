#pragma once
// A collection of cells laid out by a flow layout (rows that wrap, or one horizontal line with
// paging); builds only the cells on display and reuses them by identifier.

#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

namespace tessaline::ui {

enum class ScrollDirection { Vertical, Horizontal };

struct FlowLayout {
    ScrollDirection scrollDirection = ScrollDirection::Vertical;
    Size itemSize { 50, 50 };
    double minimumLineSpacing = 10;
    double minimumInteritemSpacing = 10;
    EdgeInsets sectionInset;
};

class CollectionViewCell : public View {
public:
    explicit CollectionViewCell(std::string reuseIdentifier = {}) : m_reuseIdentifier(std::move(reuseIdentifier)) { }
    const std::string& reuseIdentifier() const { return m_reuseIdentifier; }
    std::shared_ptr<View> contentView();
    virtual void prepareForReuse() { }

private:
    std::string m_reuseIdentifier;
    std::shared_ptr<View> m_contentView;
};

class CollectionView;

class CollectionViewDataSource {
public:
    virtual ~CollectionViewDataSource() = default;
    virtual long numberOfSectionsInCollectionView(CollectionView&) { return 1; }
    virtual long numberOfItemsInSection(CollectionView&, long section) = 0;
    virtual std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView&, IndexPath indexPath) = 0;
};

class CollectionViewDelegate : public ScrollViewDelegate {
public:
    // Negative width: the layout's item size.
    virtual Size sizeForItemAtIndexPath(CollectionView&, IndexPath) { return { -1, -1 }; }
    virtual void didSelectItemAtIndexPath(CollectionView&, IndexPath) { }
};

class CollectionView : public ScrollView {
public:
    // Cells are placed in the view's own coordinates as the offset changes.
    Point subviewWidgetOffset() const override { return {}; }
    explicit CollectionView(FlowLayout layout = {});
    FlowLayout& layout() { return m_layout; }
    std::weak_ptr<CollectionViewDataSource> dataSource;
    std::weak_ptr<CollectionViewDelegate> delegate;

    void reloadData();
    using CellFactory = std::function<std::shared_ptr<CollectionViewCell>(const std::string&)>;
    void registerCell(const std::string& reuseIdentifier, CellFactory factory);
    std::shared_ptr<CollectionViewCell> dequeueReusableCellWithReuseIdentifier(const std::string& reuseIdentifier);
    long numberOfItemsInSection(long section) const;
    std::vector<std::shared_ptr<CollectionViewCell>> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleItems() const;
    std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(IndexPath indexPath) const;
    Rect frameForItemAtIndexPath(IndexPath indexPath) const;
    enum class ScrollPosition { Start, CenteredHorizontally };
    // Start: the item's leading edge at the section inset; centred: the item's middle in the
    // middle of the view (as far as the content allows).
    void scrollToItemAtIndexPath(IndexPath indexPath, bool animated, ScrollPosition position = ScrollPosition::Start);
    // The page shown when paging horizontally.
    long currentPage() const;
    size_t cellsCreated() const { return m_cellsCreated; }

    void touchesEnded(Point location, bool inside) override;

protected:
    void contentOffsetDidChange() override;

private:
    void computeLayout();
    void layoutVisibleItems();
    FlowLayout m_layout;
    std::map<IndexPath, Rect> m_frames;
    std::map<IndexPath, std::shared_ptr<CollectionViewCell>> m_visible;
    std::map<std::string, std::vector<std::shared_ptr<CollectionViewCell>>> m_reusable;
    std::map<std::string, CellFactory> m_factories;
    std::vector<long> m_counts;
    size_t m_cellsCreated = 0;
    bool m_building = false;
};

} // namespace tessaline::ui
