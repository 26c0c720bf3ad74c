import { textButton } from "../roles";
import { PAGES, type PageId } from "./pages";

export interface HeaderProps {
  shownPage: PageId;
  /** Set while the catalog cannot be loaded: the Plugins tab cannot be chosen. */
  pluginsBlocked: boolean;
  onPage: (page: PageId) => void;
  loading: boolean;
  onRefresh: () => void;
}

/** The tab bar and, on the Plugins page, Refresh. */
export function Header({ shownPage, pluginsBlocked, onPage, loading, onRefresh }: HeaderProps) {
  return (
    <header className="flex items-end justify-between border-b border-line px-6 pt-6">
      <nav aria-label="Pages" className="flex gap-6">
        {PAGES.map((tab) => {
          const current = tab.id === shownPage;
          return (
            <button
              key={tab.id}
              type="button"
              aria-current={current ? "page" : undefined}
              disabled={tab.id === "plugins" && pluginsBlocked}
              onClick={() => onPage(tab.id)}
              className={`-mb-px border-b-2 pb-3 text-[15px] ${textButton} ${
                current
                  ? "border-ink font-semibold text-ink"
                  : "border-transparent text-ink-muted hover:text-ink"
              }`}
            >
              {tab.label}
            </button>
          );
        })}
      </nav>
      {shownPage === "plugins" && (
        <button
          type="button"
          disabled={loading}
          onClick={onRefresh}
          className={`pb-3 text-[13px] text-ink-muted hover:text-ink ${textButton}`}
        >
          {loading ? "Refreshing\u2026" : "Refresh"}
        </button>
      )}
    </header>
  );
}
