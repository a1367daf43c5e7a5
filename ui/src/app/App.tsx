import { useEffect, useState } from "react";
import { Link, Navigate, createBrowserRouter, RouterProvider } from "react-router-dom";
import { FleetHome } from "../fleet/FleetHome";
import { FleetLayout } from "../fleet/FleetLayout";
import { RootLayout } from "../layout/RootLayout";
import { WorkspacePage } from "../workspace/WorkspacePage";
import { applyPlatformMarks, detectPlatform, type Platform } from "./platform";

export function NotFoundPage() {
  return (
    <div className="not-found">
      <h1>404</h1>
      <h2>Page Not Found</h2>
      <p>The page you are looking for doesn't exist or has been moved.</p>
      <Link to="/">Go back to Home</Link>
    </div>
  );
}

export const routes = [
  {
    element: <RootLayout />,
    children: [
      { path: "/", element: <Navigate to="/fleet" replace /> },
      { path: "/workspace", element: <Navigate to="/fleet" replace /> },
      {
        element: <FleetLayout />,
        children: [
          { path: "/fleet", element: <FleetHome /> },
          { path: "/workspace/:workspaceId", element: <WorkspacePage /> },
        ],
      },
      { path: "*", element: <NotFoundPage /> },
    ],
  },
];

function PlatformDetector({ children }: { children: React.ReactNode }) {
  const [platform, setPlatform] = useState<Platform>("unknown");
  useEffect(() => setPlatform(detectPlatform()), []);
  useEffect(() => applyPlatformMarks(platform), [platform]);
  return <>{children}</>;
}

const router = createBrowserRouter(routes);

export function App() {
  return (
    <PlatformDetector>
      <RouterProvider router={router} />
    </PlatformDetector>
  );
}
