// Last line of defence: a render error anywhere below replaces the interface with a panel
// that shows the error and offers a reload. The panel reads the stored language itself,
// because the providers below may be the part that failed.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { readStoredLocale, translate } from "../i18n/i18n";

interface Props {
  children: ReactNode;
  /** Reloads the page; replaceable for tests. */
  reload?: () => void;
}

interface State {
  error: unknown;
  hasError: boolean;
}

export function errorDetail(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (error && typeof error === "object" && "message" in error && typeof error.message === "string" && error.message) {
    return error.message;
  }
  return String(error);
}

export class AppErrorBoundary extends Component<Props, State> {
  state: State = { error: null, hasError: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, hasError: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[AppErrorBoundary]", error, info.componentStack);
  }

  private onReload = () => {
    this.setState({ error: null, hasError: false });
    (this.props.reload ?? (() => window.location.reload()))();
  };

  render() {
    if (!this.state.hasError) return this.props.children;
    const locale = readStoredLocale();
    return (
      <div role="alert" className="flex h-full min-h-screen flex-col gap-6 bg-slate-100 p-10 text-slate-900">
        <h1 className="m-0 text-xl font-bold text-red-800">{translate(locale, "errors.renderTitle")}</h1>
        <p className="m-0 max-w-[36rem] text-sm leading-relaxed">{translate(locale, "errors.renderBody")}</p>
        <pre className="m-0 max-h-[320px] max-w-[960px] overflow-auto whitespace-pre-wrap rounded-md border border-slate-300 bg-white p-3 text-xs">
          {errorDetail(this.state.error)}
        </pre>
        <div>
          <button
            type="button"
            className="rounded-md bg-blue-600 px-4 py-2 text-sm font-semibold text-white hover:bg-blue-700"
            onClick={this.onReload}
          >
            {translate(locale, "errors.reload")}
          </button>
        </div>
      </div>
    );
  }
}
